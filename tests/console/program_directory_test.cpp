// The real orvssh binary against the test coordinator: the boards of its
// directory listed with -list, the only board chosen by itself, a board
// chosen with -mac or from the menu on standard input, and connections
// that become channels once a board is chosen.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "overlay/protocol/ids.h"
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

}  // namespace
}  // namespace orvix::console::testing
