// POSIX TCP client socket under the SSH service's connections.
#include "tests/peers/board/tcp_link.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvix::test {

namespace {

// Connects one resolved address with a deadline; the socket is left
// non-blocking. -1 with a reason on failure.
int connectOne(const addrinfo* ai, std::string& error) {
    // Non-blocking from creation, so that connect returns at once and the poll below sets the
    // limit on the wait.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // EINPROGRESS is the normal result here: the handshake goes on while poll waits for it.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
        error = std::string("connect: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 2000) != 1) {
        error = "connect: timed out";
        ::close(fd);
        return -1;
    }
    // A socket also turns writable when its connect has failed, so only SO_ERROR tells success
    // from, say, a refused connection.
    int soError = 0;
    socklen_t len = sizeof soError;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
    if (soError != 0) {
        error = std::string("connect: ") + std::strerror(soError);
        ::close(fd);
        return -1;
    }
    // Without Nagle's delay, small writes such as single SSH keystrokes leave at once.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

TcpLink::~TcpLink() { close(); }

// The source is left at -1, so its destructor does not close the descriptor that now belongs here.
TcpLink::TcpLink(TcpLink&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TcpLink& TcpLink::operator=(TcpLink&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool TcpLink::connect(const std::string& host, std::uint16_t port, std::string& error) {
    close();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        error = std::string("resolve ") + host + ": " + ::gai_strerror(rc);
        return false;
    }
    // Addresses are tried in the resolver's order until one connects. An earlier failure leaves
    // its text in error even when a later address succeeds, so error means something only with a
    // false result.
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        fd_ = connectOne(ai, error);
        if (fd_ >= 0) break;
    }
    ::freeaddrinfo(res);
    return fd_ >= 0;
}

void TcpLink::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

long TcpLink::read(std::uint8_t* buf, std::size_t n) {
    if (fd_ < 0) return Failed;
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<long>(r);
    // An interrupted call counts as WouldBlock, so the caller simply tries again after its next
    // wait instead of dropping the connection.
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? WouldBlock : Failed;
}

long TcpLink::write(const std::uint8_t* data, std::size_t n) {
    if (fd_ < 0) return Failed;
    // MSG_NOSIGNAL turns a write to a connection the target has closed into an error; otherwise
    // SIGPIPE would by default end the whole test process. Fewer than n bytes may be taken, and
    // the caller keeps the rest.
    ssize_t r = ::send(fd_, data, n, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<long>(r);
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? WouldBlock : Failed;
}

void TcpLink::shutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool splitHostPort(const std::string& text, std::string& host, std::uint16_t& port) {
    // The last colon separates the port, so "[::1]:22" gives "[::1]" and "22", and the brackets
    // are stripped below.
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
    host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return false;
    unsigned long v = 0;
    for (char c : text.substr(colon + 1)) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
        // Checked after each digit, so a long run of digits is refused before v can overflow.
        if (v > 65535) return false;
    }
    if (v == 0) return false;
    port = static_cast<std::uint16_t>(v);
    return true;
}

}  // namespace orvix::test
