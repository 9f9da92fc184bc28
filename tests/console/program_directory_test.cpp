// The real orvssh binary against the test coordinator: the boards of its
// directory listed with -list, the only board chosen by itself, a board
// chosen with -mac or from the menu on standard input, connections that
// become channels once a board is chosen, and the network a key file
// another user left beside the program would have chosen.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "console/cli.h"
#include "console/machine_id.h"
#include "overlay/protocol/ids.h"
#include "tests/common/unprivileged.h"
#include "tests/console/blob_writer.h"
#include "tests/console/channel_test_support.h"
#include "tests/console/child_process.h"
#include "tests/console/fake_board.h"
#include "tests/peers/coordinator/test_coordinator.h"

namespace orvix::console::testing {
namespace {

DeviceInfo device(std::uint64_t mac, const std::string& name, const std::string& platform, bool online,
                  const std::string& serial) {
    DeviceInfo d;
    d.MAC = mac;
    d.Name = name;
    d.Platform = platform;
    d.Serial = serial;
    d.Online = online ? 1 : 0;
    return d;
}

constexpr std::uint64_t kAlpha = 0x02a100000001ULL;
constexpr std::uint64_t kBeta = 0x02a100000002ULL;

class ConsoleWithCoordinator : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(coordinator.start(error)) << error;
    }
    void addBoards(bool both) {
        coordinator.addDevice(device(kAlpha, "Альфа", "rpi", true, "A-1"));
        coordinator.addDevice(device(0x02a100000009ULL, "ground", "windows", true, "W-9"));
        if (both) coordinator.addDevice(device(kBeta, "Beta\x1b[31m", "rpi", false, "B-2"));
    }
    std::vector<std::string> args(std::initializer_list<std::string> more) {
        std::vector<std::string> a = {"-key", coordinator.networkKey(), "-port", std::to_string(freePort())};
        a.insert(a.end(), more);
        return a;
    }

    orvix::test::TestCoordinator coordinator;
    TempDir dir;
};

TEST_F(ConsoleWithCoordinator, ListPrintsTheBoardsAndExits) {
    addBoards(true);
    Child child(dir, args({"-list"}));
    ASSERT_EQ(child.wait(), 0) << child.err();
    EXPECT_EQ(child.out(),
              "Борты в сети (2):\n"
              "  1) Альфа                02:a1:00:00:00:01  serial=A-1  онлайн\n"
              "  2) Beta[31m             02:a1:00:00:00:02  serial=B-2  офлайн\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("xdg/Tarvex/orvix.pid")));
}

TEST_F(ConsoleWithCoordinator, OnlyBoardIsChosenAndConnectionsBecomeChannels) {
    coordinator.addDevice(device(kBeta, "Beta", "rpi", false, "B-2"));
    const std::uint16_t port = freePort();
    Child child(dir, {"-key", coordinator.networkKey(), "-port", std::to_string(port)});
    // The board is chosen on the engine's thread, the port taken on the
    // main one: either can come first.
    ASSERT_TRUE(waitUntil([&] {
        return child.errHas("борт выбран: Beta (02:a1:00:00:00:02) офлайн") && child.errHas("SSH-прокси готов");
    })) << child.err();
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    // It speaks first, as ssh does: a client that never does loses its
    // channel after a few seconds.
    ASSERT_EQ(::send(fd, "S", 1, MSG_NOSIGNAL), 1);
    EXPECT_TRUE(waitUntil([&] { return child.errHas("канал 1: клиент 127.0.0.1:"); })) << child.err();
    EXPECT_TRUE(child.errHas("→ борт 02:a1:00:00:00:02"));
    child.interrupt();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_FALSE(child.errHas("канал 1 закрыт"));
    ::close(fd);
}

TEST_F(ConsoleWithCoordinator, MacChoosesWithoutAsking) {
    addBoards(true);
    Child child(dir, args({"-mac", "02-A1-00-00-00-02"}));
    ASSERT_TRUE(waitUntil([&] { return child.errHas("борт выбран: Beta[31m (02:a1:00:00:00:02) офлайн"); }))
        << child.err();
    EXPECT_EQ(child.out(), "");
    child.interrupt();
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(ConsoleWithCoordinator, MenuAnswerOnStandardInputChooses) {
    addBoards(true);
    std::ofstream(dir.file("answers")) << "3\nальфа\n";
    Child child(dir, args({}), {}, dir.file("answers"));
    ASSERT_TRUE(waitUntil([&] { return child.errHas("борт выбран: Альфа (02:a1:00:00:00:01) онлайн"); }))
        << child.err() << child.out();
    const std::string out = child.out();
    EXPECT_NE(out.find("Выберите борт (номер, MAC или имя): "), std::string::npos);
    EXPECT_NE(out.find("Не понял ввод — попробуйте ещё раз (номер, MAC или имя).\n"), std::string::npos);
    child.interrupt();
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(ConsoleWithCoordinator, MenuWithoutInputChoosesNothingAndRunsOn) {
    addBoards(true);
    const std::uint16_t port = freePort();
    Child child(dir, {"-key", coordinator.networkKey(), "-port", std::to_string(port)});
    ASSERT_TRUE(waitUntil([&] {
        return child.out().find("Выберите борт") != std::string::npos && child.errHas("SSH-прокси готов");
    })) << child.err();
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(waitUntil([&] { return child.errHas("борт ещё не найден в сети — соединение отклонено"); }));
    ::close(fd);
    child.interrupt();
    EXPECT_EQ(child.wait(), 0);
}

// Writes a file as the unprivileged user, who may write the folder but
// owns nothing else here; empty when it was written, else why not.
std::string plantAsNobody(const std::string& path, const Bytes& content) {
    return ::orvix::testing::runUnprivileged({}, [&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return "open " + path + ": " + std::strerror(errno);
        const bool whole = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        ::close(fd);
        return whole ? std::string() : "write " + path;
    });
}

// Another user of the machine leaves key material in the folder of an
// orvssh that every user may add files to, as /tmp: the key file of their
// network, or the station's key blob sealed with the machine's blob key
// (the machine id is readable by all). The operator's orvssh passes it
// over and says why, and takes the operator's own key, or none; only a
// file the operator names with -keyfile is still read, with a warning.
TEST_F(ConsoleWithCoordinator, KeyMaterialOthersLeftBesideTheProgramIsNotTaken) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant as another user";
    // The fixture's coordinator is the other user's network, with their
    // board; the operator's own network has the operator's board.
    coordinator.addDevice(device(kAlpha, "чужой-борт", "rpi", true, "N-1"));
    orvix::test::TestCoordinator own;
    std::string error;
    ASSERT_TRUE(own.start(error)) << error;
    own.addDevice(device(kBeta, "свой-борт", "rpi", true, "O-1"));
    const std::string theirKey = coordinator.networkKey();
    const Bytes theirBlob = testBlob(theirKey, testBlobKey(consoleMachineId()));
    const std::string theirs = "  1) чужой-борт";
    const std::string ours = "  1) свой-борт";

    const struct {
        const char* name;
        const char* file;       // planted beside the program
        bool blob;              // the planted file is a key blob, else key text
        bool ownBlob;           // the operator's own blob is in the state folder
        bool named;             // the operator names the planted file with -keyfile
    } cases[] = {
        {"orvssh.key beside the program", "orvssh.key", false, true, false},
        {"orvssh.key beside the program, no key of the operator's own", "orvssh.key", false, false, false},
        {"the station's blob beside the program on a first start", "activation.keybin", true, false, false},
        {"a planted file named with -keyfile", "their.key", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        TempDir programDir;
        ASSERT_EQ(::chmod(programDir.path().c_str(), 01777), 0);
        const std::string program = programDir.file("orvssh");
        std::filesystem::copy_file(ORVSSH_BINARY, program);
        const std::string planted = programDir.file(c.file);
        ASSERT_EQ(plantAsNobody(planted, c.blob ? theirBlob : Bytes(theirKey.begin(), theirKey.end())), "");
        if (c.ownBlob) {
            std::filesystem::create_directories(work.file("xdg/Tarvex"));
            writeFile(work.file("xdg/Tarvex/activation.keybin"), testBlob(own.networkKey(), testBlobKey(consoleMachineId())));
        }
        std::vector<std::string> args = {"-list", "-port", std::to_string(freePort())};
        if (c.named) args.insert(args.end(), {"-keyfile", planted});
        Child child(work, args, {}, "", program);
        const int status = child.wait(std::chrono::seconds(60));
        const std::string why = planted + " — папка " + programDir.path() + ": в неё могут писать все пользователи";
        if (c.named) {
            // The operator's own choice: read, and the doubt said.
            EXPECT_EQ(status, 0) << child.err();
            EXPECT_NE(child.out().find(theirs), std::string::npos) << child.out();
            EXPECT_TRUE(child.errHas("⚠️ файл ключа из -keyfile не защищён, но прочитан: " + why)) << child.err();
        } else if (c.ownBlob) {
            EXPECT_EQ(status, 0) << child.err();
            EXPECT_NE(child.out().find(ours), std::string::npos) << child.out();
            EXPECT_EQ(child.out().find(theirs), std::string::npos) << child.out();
            EXPECT_TRUE(child.errHas("⚠️ файл ключа не прочитан: " + why)) << child.err();
            EXPECT_TRUE(child.errHas("ключ сети взят из " + work.file("xdg/Tarvex/activation.keybin"))) << child.err();
        } else {
            EXPECT_EQ(status, 2) << child.err();
            EXPECT_TRUE(child.out() == usageText()) << child.out();
            EXPECT_TRUE(child.errHas("⚠️ файл ключа не прочитан: " + why)) << child.err();
        }
        ::chmod(programDir.path().c_str(), 0700);
    }
}

}  // namespace
}  // namespace orvix::console::testing
