// Waiting for a process that is not our child: a pidfd becomes readable
// when the process ends; kernels without pidfd_open are polled instead.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "station/app/installer/installer.h"

namespace installer {

namespace {

bool waitByPolling(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Signal 0 delivers nothing and only tests whether the pid exists; EPERM means it does, under
    // another user.
    while (::kill(pid, 0) == 0 || errno == EPERM) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

}  // namespace

bool waitForProcessEnd(pid_t pid, std::chrono::milliseconds limit) {
    // kill takes 0 and negative pids as process groups, so polling one would not test a single
    // process.
    if (pid <= 0) return true;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH ? true : waitByPolling(pid, limit);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    for (;;) {
        // Worked out anew each round: a signal 10 s into a 30 s limit leaves 20 s to wait, not 30.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // A negative timeout would make poll block without limit, so a passed deadline becomes 0,
        // one last look.
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready > 0) {
            ended = true;
            break;
        }
        if (ready == 0 || errno != EINTR) break;
    }
    ::close(fd);
    return ended;
}

}  // namespace installer
