// The engine's transport over POSIX sockets, poll and an eventfd.
#include "overlay/engine/udp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvix {

namespace {

sockaddr_in toSockaddr(const Endpoint& ep) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ep.Port);
    std::memcpy(&sa.sin_addr.s_addr, ep.IP.data(), 4);
    return sa;
}

Endpoint fromSockaddr(const sockaddr_in& sa) {
    Endpoint ep;
    ep.Fam = FamIPv4;
    std::memcpy(ep.IP.data(), &sa.sin_addr.s_addr, 4);
    ep.Port = ntohs(sa.sin_port);
    return ep;
}

}  // namespace

UdpSocket::~UdpSocket() { close(); }

bool UdpSocket::open() {
    close();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    return fd_ >= 0;
}

bool UdpSocket::bindAny() {
    if (fd_ < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = 0;
    return ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

void UdpSocket::setReceiveBuffer(int bytes) {
    if (fd_ < 0) return;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

std::uint16_t UdpSocket::localPort() const {
    if (fd_ < 0) return 0;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

UdpSocket::RecvResult UdpSocket::receive(std::uint8_t* buf, std::size_t capacity,
                                         std::size_t& length, Endpoint& sender,
                                         int& errorCode) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    for (;;) {
        ssize_t n = ::recvfrom(fd_, buf, capacity, 0, reinterpret_cast<sockaddr*>(&from),
                               &fromLen);
        if (n >= 0) {
            length = static_cast<std::size_t>(n);
            sender = fromSockaddr(from);
            return RecvResult::Datagram;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return RecvResult::WouldBlock;
        errorCode = errno;
        return RecvResult::Error;
    }
}

void UdpSocket::sendTo(const Endpoint& to, const std::uint8_t* data, std::size_t length) {
    if (fd_ < 0) return;
    sockaddr_in sa = toSockaddr(to);
    (void)::sendto(fd_, data, length, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

void UdpSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

WakeSignal::WakeSignal() { fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

WakeSignal::~WakeSignal() {
    if (fd_ >= 0) ::close(fd_);
}

void WakeSignal::raise() {
    if (fd_ < 0) return;
    std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
}

void WakeSignal::clear() {
    if (fd_ < 0) return;
    std::uint64_t value = 0;
    (void)!::read(fd_, &value, sizeof value);
}

WaitResult waitForInput(const UdpSocket& sock, const WakeSignal& wake, int timeoutMs) {
    return waitForInput(sock, wake, -1, timeoutMs);
}

WaitResult waitForInput(const UdpSocket& sock, const WakeSignal& wake, int extraFd,
                        int timeoutMs) {
    pollfd fds[3] = {};
    nfds_t count = 0;
    int sockIndex = -1;
    if (sock.fd() >= 0) {
        sockIndex = static_cast<int>(count);
        fds[count++] = pollfd{sock.fd(), POLLIN, 0};
    }
    int extraIndex = -1;
    if (extraFd >= 0) {
        extraIndex = static_cast<int>(count);
        fds[count++] = pollfd{extraFd, POLLIN, 0};
    }
    int wakeIndex = -1;
    if (wake.fd() >= 0) {
        wakeIndex = static_cast<int>(count);
        fds[count++] = pollfd{wake.fd(), POLLIN, 0};
    }
    int rc = ::poll(fds, count, timeoutMs);
    if (rc < 0) return WaitResult::Failed;
    if (rc == 0) return WaitResult::TimedOut;
    for (int index : {sockIndex, extraIndex}) {
        if (index >= 0 && (fds[index].revents & (POLLIN | POLLERR))) return WaitResult::Readable;
    }
    if (wakeIndex >= 0 && (fds[wakeIndex].revents & POLLIN)) return WaitResult::Woken;
    return WaitResult::Failed;
}

bool resolveIpv4(const std::string& host, std::uint16_t port, Endpoint& out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* answer = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &answer) != 0 || !answer)
        return false;
    bool ok = false;
    if (answer->ai_family == AF_INET && answer->ai_addrlen >= sizeof(sockaddr_in)) {
        sockaddr_in sa{};
        std::memcpy(&sa, answer->ai_addr, sizeof sa);
        out = fromSockaddr(sa);
        out.Port = port;
        ok = true;
    }
    ::freeaddrinfo(answer);
    return ok;
}

}  // namespace orvix
