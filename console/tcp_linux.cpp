/*
 * Implements the console's listener and connection objects on Linux sockets. A listener binds a
 * numeric address and hands out each accepted descriptor inside a TcpConnection, which then owns
 * it. Ending and releasing are separate steps in both classes: shutdown wakes blocked calls at
 * once, while the descriptor number is given back only in the destructor. Failures are reported as
 * text through an error argument.
 */
#include "console/tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "station/board/ssh_admission.h"

namespace orvix::console {
namespace {

// Gives texts such as "bind: Address already in use". The caller passes errno in at once, before
// another call can overwrite it.
std::string errnoText(const char* what, int err) {
    return fmt::format("{}: {}", what, std::strerror(err));
}

}  // namespace

// The family field decides how the storage is read; anything but AF_INET6 is taken as IPv4. Ports
// are stored in network byte order, hence ntohs. The brackets keep the colons of an IPv6 address
// apart from the one before the port.
std::string socketPeerText(const void* storage) {
    const auto* sa = static_cast<const sockaddr*>(storage);
    char text[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET6) {
        const auto* s6 = static_cast<const sockaddr_in6*>(storage);
        inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof text);
        return fmt::format("[{}]:{}", text, ntohs(s6->sin6_port));
    }
    const auto* s4 = static_cast<const sockaddr_in*>(storage);
    inet_ntop(AF_INET, &s4->sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(s4->sin_port));
}

// Takes over the descriptor; the caller must not close it.
TcpConnection::TcpConnection(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}

TcpConnection::~TcpConnection() {
    if (fd_ >= 0) ::close(fd_);
}

// A signal that interrupts the call only repeats it. The capacity must be above 0, since a read of
// zero bytes returns 0 and would look like the end of the stream.
long TcpConnection::read(std::uint8_t* buffer, std::size_t capacity, std::string& error) {
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, capacity, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        error = errnoText("read", errno);
        return -1;
    }
}

// Takes no lock, so two tasks writing at once could mix their bytes. A length of 0 succeeds
// without a system call.
bool TcpConnection::writeAll(const std::uint8_t* data, std::size_t length, std::string& error) {
    std::size_t done = 0;
    while (done < length) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE
        // would by default end the process. If 4 of 10 bytes are taken, the next pass sends 6 from
        // offset 4.
        const ssize_t n = ::send(fd_, data + done, length - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errnoText("write", errno);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::uint32_t> TcpConnection::clientUid() const { return loopbackClientUid(fd_); }

void TcpConnection::shutdown() {
    // The exchange lets only the first caller through. The descriptor stays open, as another task
    // may still be inside a call on it.
    if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

// By now no task may be in accept any more, because the descriptor number can be reused as soon as
// it is closed.
TcpListener::~TcpListener() {
    close();
    if (fd_ >= 0) ::close(fd_);
}

bool TcpListener::listen(const std::string& host, std::uint16_t port, std::string& error) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    // Dotted IPv4 text holds no colon, so a colon marks IPv6. Only numeric addresses parse:
    // "localhost" and "[::1]" both end as a bad address.
    if (host.find(':') != std::string::npos) {
        family = AF_INET6;
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        if (inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) != 1) {
            error = "bad address " + host;
            return false;
        }
        len = sizeof(sockaddr_in6);
    } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        if (inet_pton(AF_INET, host.c_str(), &s4->sin_addr) != 1) {
            error = "bad address " + host;
            return false;
        }
        len = sizeof(sockaddr_in);
    }
    // SOCK_CLOEXEC keeps the socket out of programs this process starts, which could otherwise
    // hold the port open.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errnoText("socket", errno);
        return false;
    }
    const int one = 1;
    // Allows binding again while old connections on the port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Keeps the IPv6 socket from also claiming IPv4 traffic, so an IPv4 listener can use the same
    // port.
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        // The text is made before the close, which may change errno.
        error = errnoText("bind", errno);
        ::close(fd);
        return false;
    }
    if (::listen(fd, 64) != 0) {
        error = errnoText("listen", errno);
        ::close(fd);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    // Asks the kernel for the port, because a requested port of 0 is replaced by a real one at
    // bind.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
    port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // Stored last: after a failed first listen, fd_ is still -1 and accept returns null at once.
    fd_ = fd;
    return true;
}

std::unique_ptr<TcpConnection> TcpListener::accept(std::string& error) {
    for (;;) {
        if (closed_ || fd_ < 0) {
            error = "listener closed";
            return nullptr;
        }
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
        if (fd >= 0) {
            // Switches off Nagle's delay, so small writes go out without waiting for earlier data
            // to be acknowledged.
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return std::make_unique<TcpConnection>(fd, socketPeerText(&ss));
        }
        if (errno == EINTR) continue;
        // The shutdown in close makes the blocked accept4 fail, so closed_ tells a wanted end from
        // a real error.
        error = closed_ ? "listener closed" : errnoText("accept", errno);
        return nullptr;
    }
}

void TcpListener::close() {
    // shutdown wakes a thread blocked in accept; the descriptor is released
    // in the destructor, after the accept loop has let go of it.
    if (!closed_.exchange(true) && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace orvix::console
