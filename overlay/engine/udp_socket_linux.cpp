// The engine's transport over POSIX sockets, poll and an eventfd.
#include "overlay/engine/udp_socket.h"

#include <algorithm>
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

// On a dual-stack socket an IPv4 endpoint goes out in the IPv4-mapped form.
sockaddr_in6 toSockaddr6(const Endpoint& ep) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(ep.Port);
    if (ep.Fam == FamIPv6) {
        std::memcpy(sa.sin6_addr.s6_addr, ep.IP.data(), 16);
    } else {
        sa.sin6_addr.s6_addr[10] = 0xff;
        sa.sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(sa.sin6_addr.s6_addr + 12, ep.IP.data(), 4);
    }
    return sa;
}

Endpoint fromSockaddr(const sockaddr_in& sa) {
    return endpointFromUdp(reinterpret_cast<const std::uint8_t*>(&sa.sin_addr.s_addr), 4,
                           ntohs(sa.sin_port));
}

Endpoint fromSockaddr(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET6) {
        const auto& sa = reinterpret_cast<const sockaddr_in6&>(ss);
        return endpointFromUdp(sa.sin6_addr.s6_addr, 16, ntohs(sa.sin6_port));
    }
    return fromSockaddr(reinterpret_cast<const sockaddr_in&>(ss));
}

}  // namespace

Endpoint endpointFromUdp(const std::uint8_t* ip, std::size_t length, std::uint16_t port) {
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    Endpoint ep;
    ep.Fam = FamIPv4;
    ep.Port = port;
    if (length == 4) {
        std::memcpy(ep.IP.data(), ip, 4);
    } else if (length == 16 && std::memcmp(ip, kMapped, sizeof kMapped) == 0) {
        std::memcpy(ep.IP.data(), ip + 12, 4);
    } else if (length == 16) {
        ep.Fam = FamIPv6;
        std::memcpy(ep.IP.data(), ip, 16);
    }
    return ep;
}

UdpSocket::~UdpSocket() { close(); }

bool UdpSocket::open(bool dualStack) {
    close();
    if (dualStack) {
        fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int off = 0;
        if (fd_ >= 0 && ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) {
            v6_ = true;
            return true;
        }
        close();
    }
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    return fd_ >= 0;
}

bool UdpSocket::bindAny() {
    if (fd_ < 0) return false;
    if (v6_) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = in6addr_any;
        return ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    }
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
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    return fromSockaddr(ss).Port;
}

UdpSocket::RecvResult UdpSocket::receive(std::uint8_t* buf, std::size_t capacity,
                                         std::size_t& length, Endpoint& sender,
                                         int& errorCode) {
    sockaddr_storage from{};
    for (;;) {
        socklen_t fromLen = sizeof from;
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

UdpSocket::RecvResult UdpSocket::receiveBatch(std::uint8_t* buf, std::size_t capacity,
                                              std::size_t slots, Received* out,
                                              std::size_t& count, int& errorCode) {
    count = 0;
    constexpr std::size_t kMaxSlots = 64;
    slots = std::min(slots, kMaxSlots);
    mmsghdr msgs[kMaxSlots];
    iovec iov[kMaxSlots];
    sockaddr_storage from[kMaxSlots];
    for (std::size_t i = 0; i < slots; ++i) {
        iov[i] = iovec{buf + i * capacity, capacity};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
        const int n = ::recvmmsg(fd_, msgs, static_cast<unsigned>(slots), 0, nullptr);
        if (n > 0) {
            count = static_cast<std::size_t>(n);
            for (std::size_t i = 0; i < count; ++i) {
                out[i].length = msgs[i].msg_len;
                out[i].sender = fromSockaddr(from[i]);
            }
            return RecvResult::Datagram;
        }
        if (n == 0) return RecvResult::WouldBlock;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return RecvResult::WouldBlock;
        errorCode = errno;
        return RecvResult::Error;
    }
}

void UdpSocket::sendTo(const Endpoint& to, const std::uint8_t* data, std::size_t length) {
    if (fd_ < 0) return;
    if (v6_) {
        const sockaddr_in6 sa = toSockaddr6(to);
        (void)::sendto(fd_, data, length, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        return;
    }
    if (to.Fam != FamIPv4) return;
    const sockaddr_in sa = toSockaddr(to);
    (void)::sendto(fd_, data, length, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

void UdpSocket::sendBatch(const Outgoing* items, std::size_t count) {
    if (fd_ < 0) return;
    constexpr std::size_t kMaxSlots = 64;
    mmsghdr msgs[kMaxSlots];
    iovec iov[kMaxSlots];
    sockaddr_in6 to6[kMaxSlots];
    sockaddr_in to4[kMaxSlots];
    std::size_t next = 0;
    while (next < count) {
        std::size_t slots = 0;
        for (; next < count && slots < kMaxSlots; ++next) {
            const Outgoing& item = items[next];
            if (!v6_ && item.to.Fam != FamIPv4) continue;
            iov[slots] = iovec{const_cast<std::uint8_t*>(item.data), item.length};
            msgs[slots] = mmsghdr{};
            if (v6_) {
                to6[slots] = toSockaddr6(item.to);
                msgs[slots].msg_hdr.msg_name = &to6[slots];
                msgs[slots].msg_hdr.msg_namelen = sizeof to6[slots];
            } else {
                to4[slots] = toSockaddr(item.to);
                msgs[slots].msg_hdr.msg_name = &to4[slots];
                msgs[slots].msg_hdr.msg_namelen = sizeof to4[slots];
            }
            msgs[slots].msg_hdr.msg_iov = &iov[slots];
            msgs[slots].msg_hdr.msg_iovlen = 1;
            ++slots;
        }
        // A datagram the system refuses is passed over, as one sendTo would
        // have lost it, and the rest of the batch still goes.
        std::size_t sent = 0;
        while (sent < slots) {
            const int n = ::sendmmsg(fd_, msgs + sent, static_cast<unsigned>(slots - sent), 0);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                ++sent;
            }
        }
    }
}

void UdpSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    v6_ = false;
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
                        int timeoutMs, bool* woken) {
    if (woken) *woken = false;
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
    const bool raised = wakeIndex >= 0 && (fds[wakeIndex].revents & POLLIN);
    if (woken) *woken = raised;
    for (int index : {sockIndex, extraIndex}) {
        if (index >= 0 && (fds[index].revents & (POLLIN | POLLERR))) return WaitResult::Readable;
    }
    if (raised) return WaitResult::Woken;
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
