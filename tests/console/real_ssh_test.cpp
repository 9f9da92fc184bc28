// A real ssh client and sshd through the console's channel engine: ssh
// connects to the console's listener, the test board joins the channel to
// an sshd on its own loopback port, and 2 MB go up and down with their
// SHA-256 checked. Needs root (sshd) and the OpenSSH programs; skipped
// otherwise.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "console/command.h"
#include "console/ssh_channels.h"
#include "console/tcp.h"
#include "tests/console/channel_test_support.h"
#include "tests/console/fake_board.h"
#include "tests/console/temp_dir.h"

extern char** environ;

namespace orvix::console::testing {
namespace {

constexpr std::uint64_t kBoard = 0x02ee55aa0001ULL;
const char* kSshd = "/usr/sbin/sshd";
const char* kSsh = "/usr/bin/ssh";
const char* kKeygen = "/usr/bin/ssh-keygen";

// Runs argv with stdin and stdout on the given files; the exit status.
int run(const std::vector<std::string>& argv, const std::string& in, const std::string& out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string sha256File(const std::string& path) {
    const CommandResult r = runCommand({"sha256sum", path});
    return r.output.substr(0, 64);
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::uint16_t freePort() {
    TcpListener l;
    std::string error;
    l.listen("127.0.0.1", 0, error);
    return l.port();
}

class RealSsh : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "sshd needs root";
        for (const char* p : {kSshd, kSsh, kKeygen}) {
            if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";
        }
        std::filesystem::create_directories("/run/sshd");  // sshd's privilege separation folder
        ASSERT_TRUE(runCommand({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", dir.file("host")}).ok);
        ASSERT_TRUE(runCommand({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", dir.file("client")}).ok);
        std::filesystem::copy_file(dir.file("client.pub"), dir.file("authorized_keys"));
        sshdPort = freePort();
        std::ofstream(dir.file("sshd_config"))
            << "Port " << sshdPort << "\nListenAddress 127.0.0.1\nHostKey " << dir.file("host")
            << "\nAuthorizedKeysFile " << dir.file("authorized_keys") << "\nPidFile " << dir.file("sshd.pid")
            << "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
               "PermitRootLogin prohibit-password\n";
        std::vector<std::string> argv = {kSshd, "-D", "-e", "-f", dir.file("sshd_config")};
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, dir.file("sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(posix_spawn(&sshd, kSshd, &fa, nullptr, a.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ASSERT_TRUE(waitUntil([&] {
            const int fd = connectLoopback(sshdPort);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        })) << "sshd did not come up";

        board = std::make_unique<FakeBoard>(kBoard, sshdPort);
        channels = std::make_unique<SshChannels>(*board, [] { return kBoard; });
        board->attach(channels.get());
        std::string error;
        ASSERT_TRUE(listener.listen("127.0.0.1", 0, error)) << error;
        acceptTask = std::thread([this] { channels->acceptLoop(listener); });
        tickTask = std::thread([this] { channels->runTicks(); });
        started = true;
    }
    void TearDown() override {
        if (started) {
            listener.close();
            acceptTask.join();
            channels->shutdown();
            tickTask.join();
            board->stop();
        }
        if (sshd > 0) {
            ::kill(sshd, SIGTERM);
            ::waitpid(sshd, nullptr, 0);
        }
    }
    std::vector<std::string> ssh(const std::string& command) {
        return {kSsh, "-p", std::to_string(listener.port()), "-i", dir.file("client"),
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "root@127.0.0.1", command};
    }

    TempDir dir;
    std::uint16_t sshdPort = 0;
    pid_t sshd = -1;
    std::unique_ptr<FakeBoard> board;
    std::unique_ptr<SshChannels> channels;
    TcpListener listener;
    std::thread acceptTask;
    std::thread tickTask;
    bool started = false;
};

TEST_F(RealSsh, TwoMegabytesUpAndDownKeepTheirHash) {
    {
        std::mt19937 gen(11);
        std::ofstream data(dir.file("data"), std::ios::binary);
        for (int i = 0; i < 2 * 1024 * 1024; ++i) data.put(static_cast<char>(gen()));
    }
    const std::string want = sha256File(dir.file("data"));
    ASSERT_EQ(run(ssh("cat > " + dir.file("uploaded")), dir.file("data"), dir.file("up.out")), 0)
        << "sshd log: " << readText(dir.file("sshd.log"));
    EXPECT_EQ(sha256File(dir.file("uploaded")), want);
    ASSERT_EQ(run(ssh("cat " + dir.file("data")), "/dev/null", dir.file("downloaded")), 0);
    EXPECT_EQ(sha256File(dir.file("downloaded")), want);
    EXPECT_EQ(board->opened(), 2);
}

}  // namespace
}  // namespace orvix::console::testing
