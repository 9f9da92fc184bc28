/*
 * Checks how the console turns a device directory into a list of boards and settles on one of
 * them. The first tests call boardsOf, boardListText, matchBoard and askBoard directly, mostly on
 * the shared kDirectory, with string streams in place of the terminal. The Chooser tests run
 * BoardChoice on a thread of its own: start launches runChooser, offerDirectory hands it
 * directories from the test thread, and the result shows in boardMac, the log or a callback. As
 * the choice is made on that other thread, a test waits with waitUntil before it checks an
 * expected choice.
 */
#include "console/boards.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "tests/console/channel_test_support.h"

namespace orvix::console::testing {
namespace {

DeviceInfo device(std::uint64_t mac, std::string name, std::string platform, bool online,
                  std::string serial = "S1") {
    DeviceInfo d;
    d.MAC = mac;
    d.Name = std::move(name);
    d.Platform = std::move(platform);
    d.Serial = std::move(serial);
    d.Online = online ? 1 : 0;
    return d;
}

// Two of the four entries count as boards: the platform must be exactly "rpi", so "RPI" is left
// out just like "windows". Tests rely on the order too: Альфа becomes board 1 and Beta, the third
// entry, becomes board 2.
const std::vector<DeviceInfo> kDirectory = {
    device(0x020000000001, "Альфа", "rpi", true, "A1"),
    device(0x020000000002, "station", "windows", true),
    device(0x020000000003, "Beta", "rpi", false, "B2"),
    device(0x020000000004, "gamma", "RPI", true),
};

TEST(ConsoleBoards, OnlyRpiDevicesAreBoardsInTheirOrder) {
    const std::vector<Board> boards = boardsOf(kDirectory);
    ASSERT_EQ(boards.size(), 2u);
    EXPECT_EQ(boards[0].name, "Альфа");
    EXPECT_EQ(boards[1].mac, 0x020000000003u);
    EXPECT_FALSE(boards[1].online);
}

// Only the control bytes go: ESC, newline, carriage return and BEL are dropped, while the
// printable rest of the escape sequence, "[2J", stays in the name.
TEST(ConsoleBoards, NamesAndSerialsLoseTheirControlCharacters) {
    const std::vector<Board> boards = boardsOf({device(1, "evil\x1b[2J\nname", "rpi", true, "s\r\x07n")});
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0].name, "evil[2Jname");
    EXPECT_EQ(boards[0].serial, "sn");
}

// Альфа is five characters but ten bytes in UTF-8. Padding counted in bytes would shift its MAC
// column against that of Beta.
TEST(ConsoleBoards, ListLinesUpNamesByCharacters) {
    EXPECT_EQ(boardListText(boardsOf(kDirectory)),
              "Борты в сети (2):\n"
              "  1) Альфа                02:00:00:00:00:01  serial=A1  онлайн\n"
              "  2) Beta                 02:00:00:00:00:03  serial=B2  офлайн\n");
}

struct Answer {
    const char* text;
    int index;
};

// The added third board is named "2", yet the answer "2" gives index 1, so a list number wins over
// a name. "02" is neither a list number nor a name and gives -1. MACs may use colons or dashes,
// and names match without regard to case, in Cyrillic too.
TEST(ConsoleBoards, AnswersMatchByNumberThenMacThenName) {
    std::vector<Board> boards = boardsOf(kDirectory);
    boards.push_back(Board{0x020000000009, "2", "", true});  // a board named like a number
    const std::vector<Answer> cases = {
        {"1", 0}, {"2", 1}, {"3", 2}, {"02", -1}, {"4", -1}, {"0", -1},
        {"02:00:00:00:00:03", 1}, {"02-00-00-00-00-01", 0}, {"02:00:00:00:00:0A", -1},
        {"альфа", 0}, {"АЛЬФА", 0}, {"BETA", 1}, {"gamma", -1},
    };
    for (const Answer& c : cases) EXPECT_EQ(matchBoard(boards, c.text), c.index) << c.text;
}

// Each of the four input lines costs one prompt, the empty and the blank one included. The last, "
// 2  ", matches only because the spaces around it are ignored.
TEST(ConsoleBoards, MenuRepeatsUntilAnAnswerMatches) {
    const std::vector<Board> boards = boardsOf(kDirectory);
    std::istringstream in("\n   \nnobody\n  2  \n");
    std::ostringstream out;
    const std::optional<Board> chosen = askBoard(boards, in, out);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->name, "Beta");
    const std::string text = out.str();
    const std::string prompt = "Выберите борт (номер, MAC или имя): ";
    std::size_t prompts = 0;
    for (std::size_t at = text.find(prompt); at != std::string::npos; at = text.find(prompt, at + 1)) ++prompts;
    EXPECT_EQ(prompts, 4u);
    EXPECT_NE(text.find("Не понял ввод — попробуйте ещё раз (номер, MAC или имя).\n"), std::string::npos);
}

TEST(ConsoleBoards, MenuEndsWithoutAnswerAtEndOfInputOrOnAnOverlongLine) {
    const std::vector<Board> boards = boardsOf(kDirectory);
    std::ostringstream out;
    std::istringstream empty("");
    EXPECT_FALSE(askBoard(boards, empty, out));
    std::istringstream unmatched("nobody\n");
    EXPECT_FALSE(askBoard(boards, unmatched, out));
    // The "1" after the overlong line would choose a board, so a false result shows that the menu
    // gives up there instead of reading on.
    std::istringstream longLine(std::string(70000, 'x') + "\n1\n");
    EXPECT_FALSE(askBoard(boards, longLine, out));
    // A last line without a newline still counts as an answer.
    std::istringstream lastLine("beta");
    EXPECT_TRUE(askBoard(boards, lastLine, out));
}

// Runs the chooser beside the test body. The log capture is declared first and so destroyed last,
// after the choice and the thread that may still write lines.
class Chooser : public ::testing::Test {
protected:
    void TearDown() override {
        // The stop must come before the join: a chooser still waiting for a directory would
        // otherwise keep the join waiting too.
        choice.stop();
        if (task.joinable()) task.join();
    }
    void start(BoardChoice::Plan plan) {
        task = std::thread([this, plan] { choice.runChooser(plan); });
    }
    LogCapture log;
    BoardChoice choice;
    std::thread task;
};

// The choice is published before its log line is written, so the test
// waits for the line.
TEST_F(Chooser, OnlyBoardIsChosenEvenOffline) {
    start({});
    choice.offerDirectory({device(0x020000000003, "Beta", "rpi", false)});
    ASSERT_TRUE(waitUntil([&] { return log.has("борт выбран: Beta (02:00:00:00:00:03) офлайн"); }));
    EXPECT_EQ(choice.boardMac(), 0x020000000003u);
}

// A list without boards wakes nobody: the chooser is still waiting for the
// next one, and chooses from it.
TEST_F(Chooser, DirectoryWithoutBoardsChangesNothing) {
    start({});
    choice.offerDirectory({device(5, "pc", "windows", true)});
    // Zero means that no board is chosen yet.
    EXPECT_EQ(choice.boardMac(), 0u);
    choice.offerDirectory({device(0x020000000003, "Beta", "rpi", true)});
    ASSERT_TRUE(waitUntil([&] { return log.has("борт выбран: Beta (02:00:00:00:00:03) онлайн"); }));
    EXPECT_EQ(choice.boardMac(), 0x020000000003u);
}

// With -mac, a list of one other board chooses nothing (once chosen, a
// board stays), and the list that names the board chooses it.
TEST_F(Chooser, MacWaitsForTheBoardItNames) {
    BoardChoice::Plan plan;
    plan.wantMac = 0x020000000003;
    start(plan);
    // Without wantMac this single board would be chosen at once, as in
    // OnlyBoardIsChosenEvenOffline. Had it been taken here, the log line for Beta below would
    // never come.
    choice.offerDirectory({kDirectory[0]});
    EXPECT_EQ(choice.boardMac(), 0u);
    choice.offerDirectory(kDirectory);
    ASSERT_TRUE(waitUntil([&] { return log.has("борт выбран: Beta (02:00:00:00:00:03) офлайн"); }));
    EXPECT_EQ(choice.boardMac(), 0x020000000003u);
}

TEST_F(Chooser, ListHandsOverTheBoardsAndChoosesNone) {
    std::vector<Board> listed;
    std::atomic<bool> done{false};
    BoardChoice::Plan plan;
    plan.list = true;
    plan.onList = [&](const std::vector<Board>& boards) {
        listed = boards;
        done = true;
    };
    start(plan);
    choice.offerDirectory(kDirectory);
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    // Joining here makes the zero checked below final, since the chooser has ended. TearDown then
    // finds nothing left to join.
    task.join();
    EXPECT_EQ(listed.size(), 2u);
    EXPECT_EQ(choice.boardMac(), 0u);
}

TEST_F(Chooser, MenuAnswerFromStandardInputChoosesTheBoard) {
    std::istringstream in("альфа\n");
    std::ostringstream out;
    BoardChoice::Plan plan;
    plan.ask = [&](const std::vector<Board>& boards) { return askBoard(boards, in, out); };
    start(plan);
    choice.offerDirectory(kDirectory);
    // A nonzero MAC also means that the ask callback has returned, so the chooser is done with the
    // local streams.
    ASSERT_TRUE(waitUntil([&] { return choice.boardMac() != 0; }));
    EXPECT_EQ(choice.boardMac(), 0x020000000001u);
    // Once chosen, later directories change nothing.
    choice.offerDirectory({device(0x020000000007, "late", "rpi", true)});
    EXPECT_EQ(choice.boardMac(), 0x020000000001u);
}

}  // namespace
}  // namespace orvix::console::testing
