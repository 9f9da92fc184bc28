// One TCP connection of the SSH service to its configured target, made
// non-blocking once connected so the board thread never waits on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvix::test {

class TcpLink {
public:
    TcpLink() = default;
    ~TcpLink();
    TcpLink(TcpLink&& other) noexcept;
    TcpLink& operator=(TcpLink&& other) noexcept;
    TcpLink(const TcpLink&) = delete;
    TcpLink& operator=(const TcpLink&) = delete;

    // Connects to host:port (IPv4 or IPv6, numeric or a name), waiting at
    // most 2 s. False with a reason when it fails.
    bool connect(const std::string& host, std::uint16_t port, std::string& error);
    void close();
    int fd() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }

    // Results of read and write besides a byte count.
    static constexpr long WouldBlock = -1;
    static constexpr long Failed = -2;
    // Bytes read (0 at the end of the stream), WouldBlock or Failed.
    long read(std::uint8_t* buf, std::size_t n);
    // Bytes written, WouldBlock or Failed.
    long write(const std::uint8_t* data, std::size_t n);
    // Ends the sending direction; the peer reads the end of the stream.
    void shutdownWrite();

private:
    int fd_ = -1;
};

// Splits "host:port" (the host may be "[v6]"); false when the port is not
// 1..65535 or the host is empty.
bool splitHostPort(const std::string& text, std::string& host, std::uint16_t& port);

}  // namespace orvix::test
