/*
 * Spawns a program with both output streams on one pipe, drains that pipe until it closes or the
 * deadline passes, then reaps the child and turns its status into a CommandResult. Failures before
 * the child exists return early with runError set.
 */
#include "console/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace orvix::console {
namespace {

// A name with a slash is used as given; others are looked up in the fixed folders in order,
// without consulting PATH. Empty means not found.
std::string findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

}  // namespace

CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    CommandResult result;
    if (argv.empty()) {
        result.runError = "no command";
        return result;
    }
    const std::string program = findProgram(argv[0]);
    if (program.empty()) {
        result.runError = "exec: \"" + argv[0] + "\": executable file not found";
        return result;
    }
    int pipeFds[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 as 1
    // and 2 stay open there.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.runError = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so rc and not errno goes to strerror.
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
    // The parent's write end is closed next, before reading; while it stayed open, the pipe would
    // never report its end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        result.runError = "fork/exec " + program + ": " + std::strerror(rc);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool killed = false;
    char buf[4096];
    for (;;) {
        // The remainder is recomputed each round, so steady output cannot stretch the limit: 12 s
        // into a 30 s limit, poll waits at most 18 s.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        // A timeout goes back to the top, where the deadline test kills the child.
        if (n <= 0) continue;
        const ssize_t got = ::read(pipeFds[0], buf, sizeof buf);
        if (got <= 0) break;
        result.output.append(buf, static_cast<std::size_t>(got));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Tested first, so a command that ran out of time counts as failed whatever its status says.
    if (killed) {
        result.runError = "signal: killed";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        result.ok = true;
    } else if (WIFEXITED(status)) {
        result.runError = "exit status " + std::to_string(WEXITSTATUS(status));
    } else {
        result.runError = "signal: " + std::to_string(WTERMSIG(status));
    }
    return result;
}

}  // namespace orvix::console
