// Helper programs over posix_spawn: an argument vector and never a shell,
// so no text of a command line is ever interpreted twice.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "overlay/client/process.h"
#include "overlay/client/system_error.h"

extern char** environ;

namespace orvix {
namespace {

// How often a running child is checked for exit, time-out and cancel.
constexpr std::chrono::milliseconds kPollStep{20};
// How long a killed child gets to be reaped.
constexpr std::chrono::milliseconds kReapLimit{2000};

std::mutex g_translatorMutex;
std::string g_translatorDir;  // empty: the executable's folder

std::string translatorDir() {
    std::lock_guard lock(g_translatorMutex);
    return g_translatorDir.empty() ? executableDir() : g_translatorDir;
}

// The translator's base name when the program names one of the commands
// that the suite carries out itself ("netsh", "NETSH.exe"), else empty.
std::string translatorName(const std::string& program) {
    std::string name;
    for (char c : program) name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0)
        name.resize(name.size() - 4);
    if (name == "netsh" || name == "route" || name == "schtasks") return name;
    return {};
}

void setError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// Spawn attributes and file actions, released on every path.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    bool ok = false;

    SpawnSetup() {
        if (posix_spawnattr_init(&attr) != 0) return;
        if (posix_spawn_file_actions_init(&actions) != 0) {
            posix_spawnattr_destroy(&attr);
            return;
        }
        ok = true;
        // The child starts with no blocked signals and default dispositions,
        // whatever this process has set for itself.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        for (int fd = 0; fd <= 2; ++fd)
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                             fd == 0 ? O_RDONLY : O_WRONLY, 0);
        // No descriptor of ours reaches the child, even one opened by another
        // thread without O_CLOEXEC.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
    ~SpawnSetup() {
        if (!ok) return;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 1;  // ended by a signal: there is no exit code to read
}

}  // namespace

std::string executableDir() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<std::size_t>(n));
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

void setTranslatorDirForTests(std::string directory) {
    std::lock_guard lock(g_translatorMutex);
    g_translatorDir = std::move(directory);
}

int runProcessWithLimit(const std::vector<std::string>& argv, const std::atomic<bool>* cancel,
                        std::chrono::milliseconds limit, std::string* error) {
    if (argv.empty() || argv[0].empty()) {
        setError(error, "runProcess: empty command line");
        return -1;
    }
    std::string program = argv[0];
    if (const std::string name = translatorName(program); !name.empty()) {
        const std::string dir = translatorDir();
        if (dir.empty()) {
            setError(error, "runProcess: " + name + ": the executable's folder is unknown");
            return -1;
        }
        program = dir + (dir.back() == '/' ? "" : "/") + name;
        if (::access(program.c_str(), X_OK) != 0) {
            setError(error, "runProcess: " + name + ": translator program " + program +
                                " is missing or not executable (" + std::to_string(errno) +
                                ")");
            return -1;
        }
    }

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    args.push_back(program.data());
    // posix_spawn takes char* const[] but does not write through it.
    for (std::size_t i = 1; i < argv.size(); ++i)
        args.push_back(const_cast<char*>(argv[i].c_str()));
    args.push_back(nullptr);

    if (cancel && cancel->load()) {
        setError(error, "runProcess: " + program + ": cancelled before it started");
        return -1;
    }
    SpawnSetup setup;
    if (!setup.ok) {
        setError(error, "runProcess: spawn set-up failed");
        return -1;
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(),
                               environ);
    if (rc != 0) {
        setError(error, systemErrorText("runProcess: posix_spawn " + program, rc));
        return -1;
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return exitCodeOf(status);
        if (done < 0 && errno != EINTR) {
            setError(error, systemErrorText("runProcess: waitpid " + program, errno));
            return -1;
        }
        if (cancel && cancel->load()) {
            setError(error, "runProcess: " + program + ": cancelled");
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            setError(error, "runProcess: " + program + ": killed after " +
                                std::to_string(limit.count()) + " ms");
            break;
        }
        std::this_thread::sleep_for(kPollStep);
    }

    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so the child is normally gone at once; the
    // bound only keeps a child stuck in the kernel from holding us forever.
    const auto reapDeadline = std::chrono::steady_clock::now() + kReapLimit;
    while (std::chrono::steady_clock::now() < reapDeadline) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        std::this_thread::sleep_for(kPollStep);
    }
    return -1;
}

}  // namespace orvix
