// The engine's transport underneath its thread: one IPv4 UDP socket, a wake
// signal that ends a wait early (stop, new work), a bounded wait for either,
// and the coordinator's name lookup. Nothing above this header knows the
// system's socket calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "overlay/protocol/packet.h"

namespace orvix {

// An IPv4 UDP socket. Not copyable; closes itself.
class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Creates a non-blocking IPv4 datagram socket. False when the system refuses.
    bool open();
    // Binds to 0.0.0.0 and a port the system picks. False when refused.
    bool bindAny();
    // Asks for a receive buffer of the given size; the system may cap it.
    void setReceiveBuffer(int bytes);
    bool isOpen() const { return fd_ >= 0; }
    // The local port, 0 when closed or unknown.
    std::uint16_t localPort() const;

    enum class RecvResult { Datagram, WouldBlock, Error };
    // Receives one datagram into buf; fills its length and IPv4 sender
    // (family 4). On Error, errorCode holds the system's code.
    RecvResult receive(std::uint8_t* buf, std::size_t capacity, std::size_t& length,
                       Endpoint& sender, int& errorCode);
    // One send to an IPv4 endpoint; the outcome is not reported.
    void sendTo(const Endpoint& to, const std::uint8_t* data, std::size_t length);
    void close();

    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A signal another thread can raise to end the engine thread's wait early.
class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    // Raises the signal; safe from any thread.
    void raise();
    // Lowers it again after a wake-up.
    void clear();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

enum class WaitResult { Readable, Woken, TimedOut, Failed };

// Waits at most timeoutMs for the socket to become readable or the signal
// to be raised. Readable wins when both are ready.
WaitResult waitForInput(const UdpSocket& sock, const WakeSignal& wake, int timeoutMs);
// The same, and also for a second descriptor (-1: none) to poll readable,
// such as the adapter's read event; Readable when either input is.
WaitResult waitForInput(const UdpSocket& sock, const WakeSignal& wake, int extraFd,
                        int timeoutMs);

// Looks the host up for IPv4 datagram sockets and gives its first address
// with the port. False when there is no answer.
bool resolveIpv4(const std::string& host, std::uint16_t port, Endpoint& out);

}  // namespace orvix
