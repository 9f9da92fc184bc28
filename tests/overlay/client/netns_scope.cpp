/*
 * Runs programs without a shell and gives a test thread a network namespace of its own. The
 * NetnsScope constructor checks what it needs, creates a named namespace through ip, keeps a
 * descriptor of the current one and then switches; the destructor undoes this in reverse. Programs
 * started through runCaptured inherit the calling thread's namespace, which is why ip commands run
 * later act on the new one.
 */
#include "tests/overlay/client/netns_scope.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace orvix::testing {

const char* ipProgram() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return nullptr;
}

CapturedRun runCaptured(const std::vector<std::string>& argv) {
    CapturedRun result;
    int pipeFds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the program; the copy made on
    // descriptor 1 below does not carry the flag.
    if (argv.empty() || ::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // These pointers lead into argv's strings, and the list must end in null.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        return result;
    }
    char buf[4096];
    ssize_t n = 0;
    // Read to the end before waiting, since a program with more output than the pipe holds would
    // block and never exit. The end comes only because the parent has closed its own write end.
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) result.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal has no exit code and reports -1, like one that never started.
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool addNamespace(const std::string& name) {
    const char* ip = ipProgram();
    if (ip == nullptr) return false;
    // The result is ignored: normally there is nothing to delete.
    runCaptured({ip, "netns", "delete", name});
    return runCaptured({ip, "netns", "add", name}).code == 0;
}

NetnsScope::NetnsScope() {
    static std::atomic<int> counter{0};
    if (::geteuid() != 0) {
        reason_ = "not running as root";
        return;
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
        reason_ = "no /dev/net/tun";
        return;
    }
    const char* ip = ipProgram();
    if (ip == nullptr) {
        reason_ = "iproute2 is not installed";
        return;
    }
    // Process 812 makes orvix-t812-0, then orvix-t812-1.
    name_ = "orvix-t" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    if (!addNamespace(name_)) {
        reason_ = "ip netns add failed";
        return;
    }
    // Set before the steps that can still fail, so the destructor deletes the namespace even if
    // entering it does not work.
    created_ = true;
    // A namespace belongs to a thread, hence thread-self. It must be opened before setns, or it
    // would name the new namespace.
    homeFd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (homeFd_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
        reason_ = std::string("cannot enter the namespace: ") + std::strerror(errno);
        if (target >= 0) ::close(target);
        return;
    }
    ::close(target);
    // The loopback device of a new namespace starts out down.
    runCaptured({ip, "link", "set", "lo", "up"});
    ok_ = true;
}

NetnsScope::~NetnsScope() {
    if (homeFd_ >= 0) {
        ::setns(homeFd_, CLONE_NEWNET);
        ::close(homeFd_);
    }
    if (created_) runCaptured({ipProgram(), "netns", "delete", name_});
}

// Needs ip to be installed, which a scope that is ok() has already established.
std::string ipJson(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ipProgram(), "-j"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCaptured(argv).out;
}

}  // namespace orvix::testing
