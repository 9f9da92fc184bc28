// POSIX UDP socket, eventfd and poll under the test peers' socket.
#include "tests/peers/common/peer_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace orvix::test {
namespace {

// Enough random tries that a crowded loopback range still yields an
// address, few enough that a port taken on every address fails quickly.
constexpr int kBindTries = 500;
// Bursts from an engine under test must not be dropped by the kernel.
constexpr int kReceiveBuffer = 1 << 20;

Endpoint fromSockaddr(const sockaddr_in& sa) {
    Endpoint ep;
    ep.Fam = FamIPv4;
    std::memcpy(ep.IP.data(), &sa.sin_addr.s_addr, 4);
    ep.Port = ntohs(sa.sin_port);
    return ep;
}

}  // namespace

PeerSocket::~PeerSocket() { close(); }

bool PeerSocket::bind(std::uint32_t address, std::uint16_t port, std::string& error) {
    close();
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("cannot create the UDP socket: ") + std::strerror(errno);
        return false;
    }
    int buffer = kReceiveBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        error = std::string("cannot bind the UDP socket: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    int wfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wfd < 0) {
        error = std::string("cannot create the wake-up descriptor: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    wakeFd_ = wfd;
    return true;
}

bool PeerSocket::bindRandomLoopback(std::uint16_t port, std::uint32_t& address,
                                    std::string& error) {
    std::random_device seed;
    std::mt19937 rng(seed());
    std::uniform_int_distribution<std::uint32_t> octet(1, 254);
    for (int i = 0; i < kBindTries; ++i) {
        std::uint32_t candidate = (127u << 24) | (octet(rng) << 8) | octet(rng);
        std::string why;
        if (bind(candidate, port, why)) {
            address = candidate;
            return true;
        }
        error = why;
    }
    error = "no free loopback address for port " + std::to_string(port) + " (last: " + error + ")";
    return false;
}

void PeerSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    fd_ = -1;
    wakeFd_ = -1;
}

Endpoint PeerSocket::local() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
    return fromSockaddr(sa);
}

bool PeerSocket::wait(std::chrono::milliseconds timeout) {
    std::vector<WaitItem> none;
    return wait(none, timeout);
}

bool PeerSocket::wait(std::vector<WaitItem>& extra, std::chrono::milliseconds timeout) {
    if (fd_ < 0) return false;
    std::vector<pollfd> fds;
    fds.reserve(2 + extra.size());
    fds.push_back({fd_, POLLIN, 0});
    fds.push_back({wakeFd_, POLLIN, 0});
    for (const WaitItem& w : extra) {
        short events = 0;
        if (w.wantRead) events |= POLLIN;
        if (w.wantWrite) events |= POLLOUT;
        fds.push_back({w.fd, events, 0});
    }
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    if (n <= 0) return false;
    if (fds[1].revents & POLLIN) {
        std::uint64_t drained = 0;
        [[maybe_unused]] ssize_t r = ::read(wakeFd_, &drained, sizeof drained);
    }
    for (std::size_t i = 0; i < extra.size(); ++i) {
        const short got = fds[i + 2].revents;
        extra[i].readable = (got & POLLIN) != 0;
        extra[i].writable = (got & POLLOUT) != 0;
        extra[i].failed =
            (got & (POLLERR | POLLNVAL)) != 0 || ((got & POLLHUP) && !(got & POLLIN));
    }
    return (fds[0].revents & POLLIN) != 0;
}

void PeerSocket::wake() {
    if (wakeFd_ < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
}

bool PeerSocket::receive(Bytes& buf, Endpoint& from) {
    if (fd_ < 0) return false;
    scratch_.resize(65535);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = ::recvfrom(fd_, scratch_.data(), scratch_.size(), 0,
                           reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) {
        buf.clear();
        return false;
    }
    buf.assign(scratch_.begin(), scratch_.begin() + n);
    from = fromSockaddr(sa);
    return true;
}

void PeerSocket::sendTo(const Endpoint& to, const Bytes& bytes) {
    if (fd_ < 0 || bytes.empty() || to.Fam != FamIPv4 || !to.isValid()) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr.s_addr, to.IP.data(), 4);
    sa.sin_port = htons(to.Port);
    [[maybe_unused]] ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0,
                                          reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

}  // namespace orvix::test
