/*
 * Holds one datagram descriptor for a simple send-then-wait exchange. A successful open has to
 * come first: while fd_ is negative, sendTo and receive fail without a system call. The socket is
 * not connected to a peer, so the caller must judge for itself whether a received datagram is the
 * answer it wants.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "overlay/client/probe_socket.h"

namespace orvix {

ProbeSocket::~ProbeSocket() { close(); }

bool ProbeSocket::open(std::chrono::milliseconds receiveTimeout) {
    // Opening again first releases the earlier descriptor, which would otherwise leak.
    close();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(receiveTimeout.count() / 1000);
    // 1200 ms becomes 1 s and 200000 us. A total of zero would mean no time-out at all to
    // SO_RCVTIMEO.
    tv.tv_usec = static_cast<suseconds_t>((receiveTimeout.count() % 1000) * 1000);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        close();
        return false;
    }
    return true;
}

bool ProbeSocket::sendTo(std::uint32_t address, std::uint16_t port, const Bytes& datagram) {
    if (fd_ < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address);
    ssize_t n = 0;
    // A signal that interrupts the send is not a failure, so the call is repeated.
    do {
        n = ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(datagram.size());
}

long ProbeSocket::receive(std::uint8_t* buffer, std::size_t capacity) {
    if (fd_ < 0) return -1;
    // MSG_TRUNC reports the datagram's real length, so an oversized one is
    // told apart from one that just fills the buffer.
    const ssize_t n = ::recv(fd_, buffer, capacity, MSG_TRUNC);
    if (n < 0 || static_cast<std::size_t>(n) > capacity) return -1;
    return static_cast<long>(n);
}

void ProbeSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor makes a second close, such as the destructor's, do nothing.
    fd_ = -1;
}

}  // namespace orvix
