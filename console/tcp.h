// Loopback TCP listeners and accepted connections over POSIX sockets.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orvix::console {

// One accepted connection. shutdown() wakes a task blocked in read or
// write on it; the descriptor itself is closed only when the last owner
// lets go, so no task ever uses a number the system has handed out again.
class TcpConnection {
public:
    explicit TcpConnection(int fd, std::string peer);
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Up to `capacity` bytes; 0 at the end of the stream, -1 on an error
    // (text in `error`).
    long read(std::uint8_t* buffer, std::size_t capacity, std::string& error);
    // Writes all bytes, repeating partial writes; false with the error text.
    bool writeAll(const std::uint8_t* data, std::size_t length, std::string& error);
    // Ends both directions; a blocked read returns at once. Idempotent.
    void shutdown();
    // The client's address: "a.b.c.d:port" or "[v6]:port".
    const std::string& peer() const { return peer_; }
    // The user of the client's end of this loopback connection, from the
    // kernel's socket tables; none when it is not found.
    std::optional<std::uint32_t> clientUid() const;

private:
    int fd_;
    std::string peer_;
    std::atomic<bool> shut_{false};
};

// A listening socket on one address. close() ends a blocked accept.
class TcpListener {
public:
    TcpListener() = default;
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Listens on "127.0.0.1"-style or "::1"-style host text and a port
    // (0: the system picks). False with the error text.
    bool listen(const std::string& host, std::uint16_t port, std::string& error);
    // The next connection; null on an error (text in `error`) and after close().
    std::unique_ptr<TcpConnection> accept(std::string& error);
    // Stops accepting; a blocked accept returns null.
    void close();
    bool closed() const { return closed_; }
    // The bound port.
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> closed_{false};
};

// The address of a socket peer as the console writes it.
std::string socketPeerText(const void* sockaddrStorage);

}  // namespace orvix::console
