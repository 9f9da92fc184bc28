// A real ssh client and sshd through the console's channel engine: ssh
// connects to the console's listener, the test board joins the channel to
// an sshd on its own loopback port, and 2 MB go up and down with their
// SHA-256 checked. Needs root (sshd) and the OpenSSH programs; skipped
// otherwise.
#include <gtest/gtest.h>

#include <thread>

#include "console/ssh_channels.h"
#include "console/tcp.h"
#include "tests/console/channel_test_support.h"
#include "tests/console/fake_board.h"
#include "tests/console/sshd_server.h"
#include "tests/console/temp_dir.h"

namespace orvix::console::testing {
namespace {

constexpr std::uint64_t kBoard = 0x02ee55aa0001ULL;

class RealSsh : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string skip = sshSkipReason();
        if (!skip.empty()) ORVIX_SKIP_OR_FAIL(skip);
        std::string error;
        ASSERT_TRUE(sshd.start(error)) << error;
        board = std::make_unique<FakeBoard>(kBoard, sshd.port());
        channels = std::make_unique<SshChannels>(*board, [] { return kBoard; });
        board->attach(channels.get());
        ASSERT_TRUE(listener.listen("127.0.0.1", 0, error)) << error;
        acceptTask = std::thread([this] { channels->acceptLoop(listener); });
        tickTask = std::thread([this] { channels->runTicks(); });
        started = true;
    }
    void TearDown() override {
        if (!started) return;
        listener.close();
        acceptTask.join();
        channels->shutdown();
        tickTask.join();
        board->stop();
    }

    TempDir dir;
    SshServer sshd{dir};
    std::unique_ptr<FakeBoard> board;
    std::unique_ptr<SshChannels> channels;
    TcpListener listener;
    std::thread acceptTask;
    std::thread tickTask;
    bool started = false;
};

TEST_F(RealSsh, TwoMegabytesUpAndDownKeepTheirHash) {
    writeRandomFile(dir.file("data"), 2, 11);
    const std::string want = sha256File(dir.file("data"));
    ASSERT_EQ(runWithFiles(sshd.ssh(listener.port(), "cat > " + dir.file("uploaded")), dir.file("data"),
                           dir.file("up.out")),
              0)
        << "sshd log: " << sshd.log();
    EXPECT_EQ(sha256File(dir.file("uploaded")), want);
    ASSERT_EQ(runWithFiles(sshd.ssh(listener.port(), "cat " + dir.file("data")), "", dir.file("downloaded")), 0);
    EXPECT_EQ(sha256File(dir.file("downloaded")), want);
    EXPECT_EQ(board->opened(), 2);
}

}  // namespace
}  // namespace orvix::console::testing
