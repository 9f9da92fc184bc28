// A real sshd for the end-to-end tests: a temporary host key, a client key
// it authorizes, a loopback port of its own and root login by key only, all in
// the test's own folder, and the ssh command line that logs in with the
// temporary identity. Needs root and the OpenSSH programs; `skipReason`
// says why a test cannot run.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "console/command.h"
#include "tests/common/environment.h"
#include "tests/common/free_port.h"
#include "tests/console/channel_test_support.h"
#include "tests/console/fake_board.h"
#include "tests/console/temp_dir.h"

extern char** environ;

namespace orvix::console::testing {

inline constexpr const char* kSshd = "/usr/sbin/sshd";
inline constexpr const char* kSsh = "/usr/bin/ssh";
inline constexpr const char* kSshKeygen = "/usr/bin/ssh-keygen";

// Why sshd cannot be run here; empty when it can.
inline std::string sshSkipReason() {
    if (::geteuid() != 0) return "sshd needs root";
    for (const char* p : {kSshd, kSsh, kSshKeygen}) {
        if (::access(p, X_OK) != 0) return std::string(p) + " is not installed";
    }
    return {};
}

namespace detail {
// posix_spawn of argv with standard input from `inFd` (-1: the file `in`)
// and the other streams on files (empty: /dev/null). The child starts with
// SIGPIPE at its default, as from a shell, whatever this process does with it.
inline pid_t spawnOnFiles(const std::vector<std::string>& argv, int inFd, const std::string& in,
                          const std::string& out, const std::string& err) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (inFd >= 0)
        posix_spawn_file_actions_adddup2(&fa, inFd, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.empty() ? "/dev/null" : err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, a[0], &fa, &attr, a.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}
}  // namespace detail

// Starts argv with its standard streams on the given files (empty: /dev/null).
// posix_spawn rather than fork or QProcess: a child started by cloning this
// process's memory (QProcess) leaves ThreadSanitizer's state in this process
// marked as forked, and it checks nothing from then on.
inline pid_t spawnWithFiles(const std::vector<std::string>& argv, const std::string& in,
                            const std::string& out, const std::string& err) {
    return detail::spawnOnFiles(argv, -1, in, out, err);
}

// The same with standard input on a pipe: its write end goes to `input`
// (close-on-exec, so that no later child holds it open and the reader sees
// its end when the caller closes it); -1 and no child when either fails.
inline pid_t spawnWithInputPipe(const std::vector<std::string>& argv, int& input, const std::string& out,
                                const std::string& err) {
    input = -1;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = detail::spawnOnFiles(argv, fds[0], "", out, err);
    ::close(fds[0]);
    if (pid <= 0) {
        ::close(fds[1]);
        return -1;
    }
    input = fds[1];
    return pid;
}

// An exit status from waitpid as a number: the exit code, or 128 + the
// signal that ended the child.
inline int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The exit status of a child (128 + signal when killed), -1 when unknown.
inline int waitExit(pid_t pid) {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return exitCodeOf(status);
}

// Runs argv to its end with the standard streams on files; its exit status.
inline int runWithFiles(const std::vector<std::string>& argv, const std::string& in, const std::string& out,
                        const std::string& err = "") {
    return waitExit(spawnWithFiles(argv, in, out, err));
}

inline std::string sha256File(const std::string& path) {
    const CommandResult r = runCommand({"sha256sum", path});
    return r.output.substr(0, 64);
}

// `megabytes` MiB of seeded pseudo-random bytes.
inline void writeRandomFile(const std::string& path, int megabytes, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<char> block(1 << 20);
    std::ofstream data(path, std::ios::binary);
    for (int m = 0; m < megabytes; ++m) {
        for (char& c : block) c = static_cast<char>(gen());
        data.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

class SshServer {
public:
    explicit SshServer(const TempDir& dir) : dir_(dir) {}
    ~SshServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    // Makes the keys and the configuration and starts sshd; false with the
    // reason when it does not come up.
    bool start(std::string& error) {
        std::filesystem::create_directories("/run/sshd");  // privilege separation folder
        for (const char* name : {"host", "client"}) {
            if (!runCommand({kSshKeygen, "-q", "-t", "ed25519", "-N", "", "-f", dir_.file(name)}).ok) {
                error = std::string("ssh-keygen failed for the ") + name + " key";
                return false;
            }
        }
        std::filesystem::copy_file(dir_.file("client.pub"), dir_.file("authorized_keys"),
                                   std::filesystem::copy_options::overwrite_existing);
        // A port found free can still go to another test before sshd binds
        // it; sshd then leaves, and a connection to the port would reach that
        // other holder. So sshd's own line that it listens is awaited, and a
        // port lost that way is given up for another.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = ::orvix::testing::freeLoopbackPort(SOCK_STREAM);
            if (port_ == 0) {
                error = "no free loopback port for sshd";
                return false;
            }
            // SHLVL=1: the shell that sshd starts for each command counts
            // itself a nested one and skips root's ~/.bashrc, whose start-up
            // steps (the machine's own) can take seconds per command, more on
            // a busy machine, and have nothing to do with the channels under
            // test.
            std::ofstream(dir_.file("sshd_config"))
                << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << dir_.file("host")
                << "\nAuthorizedKeysFile " << dir_.file("authorized_keys") << "\nPidFile " << dir_.file("sshd.pid")
                << "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                   "PermitRootLogin prohibit-password\nMaxStartups 50\nSetEnv SHLVL=1\n";
            pid_ = spawnWithFiles({kSshd, "-D", "-e", "-f", dir_.file("sshd_config")}, "", "", dir_.file("sshd.log"));
            if (pid_ <= 0) {
                error = "cannot start sshd";
                return false;
            }
            const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port_) + ".";
            bool ended = false;
            const bool settled = waitUntil([&] {
                ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
                return ended || log().find(listening) != std::string::npos;
            });
            if (settled && !ended) return true;
            if (!settled) {
                error = "sshd did not come up: " + log();
                return false;
            }
            pid_ = -1;
            if (log().find("Address already in use") == std::string::npos) {
                error = "sshd ended: " + log();
                return false;
            }
        }
        error = "sshd lost every port it was given: " + log();
        return false;
    }
    std::uint16_t port() const { return port_; }
    std::string log() const { return readFile(dir_.file("sshd.log")); }

    // ssh to root@127.0.0.1 at `port` with the temporary identity, running `command`.
    std::vector<std::string> ssh(std::uint16_t port, const std::string& command) const {
        return {kSsh, "-p", std::to_string(port), "-i", dir_.file("client"),
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=20",
                "root@127.0.0.1", command};
    }

private:
    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    const TempDir& dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace orvix::console::testing
