// The coordinator's UDP socket: bound to one IPv4 address on the
// coordinator port, non-blocking, with a wake-up descriptor so that the
// receive loop can be stopped at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "overlay/protocol/bytes.h"
#include "overlay/protocol/packet.h"

namespace orvix::test {

class LoopbackSocket {
public:
    LoopbackSocket() = default;
    ~LoopbackSocket();
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    // Binds address:port (address in host order). False with a reason when
    // the socket cannot be made or the address is taken.
    bool bind(std::uint32_t address, std::uint16_t port, std::string& error);
    // Binds a random free 127.0.A.B (A and B in 1..254) on the port, trying
    // addresses until one is free; reports the address taken.
    bool bindRandomLoopback(std::uint16_t port, std::uint32_t& address, std::string& error);
    void close();
    bool isOpen() const { return fd_ >= 0; }

    // Waits at most timeout for a datagram or a wake(); true when a
    // datagram may be waiting.
    bool wait(std::chrono::milliseconds timeout);
    // Interrupts a wait in progress (or the next one).
    void wake();
    // Reads one waiting datagram into buf; false when none is left.
    bool receive(Bytes& buf, Endpoint& from);
    // Sends one datagram to an IPv4 endpoint; the result is not looked at.
    void sendTo(const Endpoint& to, const Bytes& bytes);

private:
    int fd_ = -1;
    int wakeFd_ = -1;
};

}  // namespace orvix::test
