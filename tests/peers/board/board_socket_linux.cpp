// POSIX UDP socket and eventfd under the board's socket.
#include "tests/peers/board/board_socket.h"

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

Endpoint fromSockaddr(const sockaddr_in& sa) {
    Endpoint ep;
    ep.Fam = FamIPv4;
    std::memcpy(ep.IP.data(), &sa.sin_addr.s_addr, 4);
    ep.Port = ntohs(sa.sin_port);
    return ep;
}

}  // namespace

BoardSocket::~BoardSocket() { close(); }

// Closes any earlier socket first, so it can be called repeatedly, as bindRandomLoopback does.
bool BoardSocket::bind(std::uint32_t address, std::string& error) {
    close();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // Asks for a 1 MiB receive buffer to ride out bursts. The result is ignored: if refused, the
    // socket works with the system's size.
    int buf = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // The reason is read before close(), which may overwrite errno.
        error = std::string("bind: ") + std::strerror(errno);
        close();
        return false;
    }
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        close();
        return false;
    }
    return true;
}

bool BoardSocket::bindRandomLoopback(std::string& error) {
    std::random_device rd;
    std::mt19937 gen(rd());
    std::uniform_int_distribution<std::uint32_t> octet(1, 254);
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Draws of 3 and 9 give 0x7F000309, which is 127.0.3.9. After 200 failed attempts, error
        // holds the reason of the last one.
        std::uint32_t addr = (127u << 24) | (octet(gen) << 8) | octet(gen);
        if (bind(addr, error)) return true;
    }
    return false;
}

void BoardSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    // Resetting to -1 makes a second close(), such as the destructor's, do nothing.
    fd_ = -1;
    wakeFd_ = -1;
}

Endpoint BoardSocket::local() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
    return fromSockaddr(sa);
}

void BoardSocket::wake() {
    if (wakeFd_ < 0) return;
    std::uint64_t one = 1;
    // The eventfd keeps its count until read, so a wake sent before the wait still ends it, and
    // several wakes are cleared by one read.
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void BoardSocket::wait(std::vector<WaitItem>& extra, std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds;
    // Slots 0 and 1 are the socket and the wake descriptor, so extra[i] sits at fds[i + 2]. poll
    // skips negative descriptors, so a closed socket does no harm here.
    fds.push_back({fd_, POLLIN, 0});
    fds.push_back({wakeFd_, POLLIN, 0});
    for (const WaitItem& w : extra) {
        short ev = 0;
        if (w.wantRead) ev |= POLLIN;
        if (w.wantWrite) ev |= POLLOUT;
        fds.push_back({w.fd, ev, 0});
    }
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    // On a timeout or an error the extra items keep the flags they came with.
    if (n <= 0) return;
    if (fds[1].revents & POLLIN) {
        std::uint64_t v = 0;
        [[maybe_unused]] auto r = ::read(wakeFd_, &v, sizeof v);
    }
    for (std::size_t i = 0; i < extra.size(); ++i) {
        short re = fds[i + 2].revents;
        extra[i].readable = (re & POLLIN) != 0;
        extra[i].writable = (re & POLLOUT) != 0;
        // A hang-up with data still to read is not yet a failure, so the reader can drain the rest
        // first.
        extra[i].failed = (re & (POLLERR | POLLNVAL)) != 0 || ((re & POLLHUP) && !(re & POLLIN));
    }
}

bool BoardSocket::receive(Bytes& buf, Endpoint& from) {
    if (fd_ < 0) return false;
    // Larger than any UDP payload over IPv4, so no datagram is cut short.
    buf.resize(65535);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) {
        buf.clear();
        return false;
    }
    // An empty datagram gives true with an empty buf; only an error or an empty queue gives false.
    buf.resize(static_cast<std::size_t>(n));
    from = fromSockaddr(sa);
    return true;
}

void BoardSocket::sendTo(const Endpoint& to, const Bytes& bytes) {
    if (fd_ < 0 || bytes.empty() || to.Fam != FamIPv4 || !to.isValid()) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr.s_addr, to.IP.data(), 4);
    sa.sin_port = htons(to.Port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

}  // namespace orvix::test
