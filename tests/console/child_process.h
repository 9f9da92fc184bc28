// The real orvssh binary as a child process of a test: its own folder,
// state directory and environment, standard streams in files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/free_port.h"
#include "tests/console/temp_dir.h"

namespace orvix::console::testing {

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Child {
public:
    // Runs orvssh (or the copy of it at `program`) in `dir` with its own
    // state folder there; standard input from `input` (a file path;
    // /dev/null when empty).
    Child(const TempDir& dir, const std::vector<std::string>& args, std::vector<std::string> env = {},
          const std::string& input = "", const std::string& program = ORVSSH_BINARY)
        : out_(dir.file("stdout")), err_(dir.file("stderr")) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        env.push_back("XDG_DATA_HOME=" + dir.file("xdg"));
        env.push_back("HOME=" + dir.path());
        env.push_back("PATH=/usr/bin:/bin");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addchdir_np(&fa, dir.path().c_str());
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        std::vector<char*> e;
        for (auto& s : env) e.push_back(s.data());
        e.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() {
        if (pid_ > 0 && !done_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status, or -1 when it did not end within the bound.
    int wait(std::chrono::seconds bound = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                done_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }
    void interrupt() { ::kill(pid_, SIGINT); }
    pid_t pid() const { return pid_; }
    std::string out() const { return readAll(out_); }
    std::string err() const { return readAll(err_); }
    bool errHas(const std::string& part) const { return err().find(part) != std::string::npos; }

private:
    std::string out_;
    std::string err_;
    pid_t pid_ = -1;
    bool done_ = false;
};

// A free loopback TCP port at this moment, for a program to listen on.
inline std::uint16_t freePort() { return ::orvix::testing::freeLoopbackPort(SOCK_STREAM); }

}  // namespace orvix::console::testing
