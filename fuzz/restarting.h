// The targets' blocking calls, taken up again when libFuzzer's timeout alarm
// interrupts them: its handler is installed without SA_RESTART, so a wait
// on a busy machine may end early with EINTR and look like silence.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace orvix::fuzz {

inline int pollRestarting(pollfd* fds, nfds_t count, int timeoutMs) {
    int n;
    do n = ::poll(fds, count, timeoutMs);
    while (n < 0 && errno == EINTR);
    return n;
}

inline ssize_t readRestarting(int fd, void* buffer, std::size_t size) {
    ssize_t n;
    do n = ::read(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    return n;
}

// connect(), finished when a signal cut its handshake short (the
// connection goes on in the kernel); 0 or the error number.
inline int connectRestarting(int fd, const sockaddr* address, socklen_t length) {
    if (::connect(fd, address, length) == 0) return 0;
    int error = errno;
    if (error != EINTR) return error;
    pollfd p{fd, POLLOUT, 0};
    if (pollRestarting(&p, 1, 20000) != 1) return ETIMEDOUT;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
}

}  // namespace orvix::fuzz
