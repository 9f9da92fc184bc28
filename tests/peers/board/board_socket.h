// The board's UDP socket: bound to one IPv4 address on a port the system
// picks, non-blocking, with a wake-up descriptor so that the board thread's
// wait can be ended at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "overlay/protocol/bytes.h"
#include "overlay/protocol/packet.h"

namespace orvix::test {

// A further descriptor the board thread waits on (the SSH service's TCP
// connections), and what the wait found.
struct WaitItem {
    int fd = -1;
    bool wantRead = false;
    bool wantWrite = false;
    bool readable = false;
    bool writable = false;
    bool failed = false;  // error or hang-up
};

class BoardSocket {
public:
    BoardSocket() = default;
    ~BoardSocket();
    BoardSocket(const BoardSocket&) = delete;
    BoardSocket& operator=(const BoardSocket&) = delete;

    // Binds address:0 (address in host order). False with a reason when the
    // socket cannot be made or bound.
    bool bind(std::uint32_t address, std::string& error);
    // Binds a random 127.0.A.B (A and B in 1..254), trying addresses until
    // one binds.
    bool bindRandomLoopback(std::string& error);
    void close();
    bool isOpen() const { return fd_ >= 0; }

    // The bound address and port.
    Endpoint local() const;
    // Waits at most timeout for a datagram, a wake() or one of the extra
    // descriptors, and fills in what each extra item found.
    void wait(std::vector<WaitItem>& extra, std::chrono::milliseconds timeout);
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
