// Runs one case without root. Root reads and writes any file whatever its
// mode, so a test of a refusal by permission runs its case in a forked child
// that has dropped root for the unprivileged user "nobody"; run without
// root, the case runs in the test's own process.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace orvix::testing {

inline constexpr uid_t kUnprivilegedUser = 65534;
inline constexpr gid_t kUnprivilegedGroup = 65534;

// Gives the paths to the unprivileged user, so that only the modes the case
// sets stand in its way, then runs `body` as that user. The result is what
// `body` returns (empty when the case held, else what failed), or why the
// case could not be run. `body` must report through its result, never
// through test assertions: those of a child are lost.
inline std::string runUnprivileged(const std::vector<std::string>& ownedPaths,
                                   const std::function<std::string()>& body) {
    if (::geteuid() != 0) return body();
    for (const std::string& path : ownedPaths) {
        if (::lchown(path.c_str(), kUnprivilegedUser, kUnprivilegedGroup) != 0)
            return "chown " + path + ": " + std::strerror(errno);
    }
    int fds[2];
    if (::pipe(fds) != 0) return std::string("pipe: ") + std::strerror(errno);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::string("fork: ") + std::strerror(errno);
    }
    if (child == 0) {
        ::close(fds[0]);
        std::string result;
        if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedGroup) != 0 ||
            ::setuid(kUnprivilegedUser) != 0 || ::geteuid() == 0) {
            result = std::string("cannot drop root: ") + std::strerror(errno);
        } else {
            result = body();
        }
        std::size_t at = 0;
        while (at < result.size()) {
            const ssize_t n = ::write(fds[1], result.data() + at, result.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            result.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the unprivileged case ended abnormally (status " + std::to_string(status) + ")";
    return result;
}

}  // namespace orvix::testing
