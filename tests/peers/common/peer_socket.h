// The test peers' UDP socket: bound to one IPv4 address, non-blocking, with
// a wake-up descriptor so that a peer thread's wait can be ended at once.
// The board also waits on its SSH service's TCP connections through it.
// Every datagram carries the moment its kernel took it in (SO_TIMESTAMPNS),
// so that what a peer measures does not include the wait of its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "overlay/protocol/bytes.h"
#include "overlay/protocol/packet.h"

namespace orvix::test {

// A further descriptor a wait covers, and what the wait found.
struct WaitItem {
    int fd = -1;
    bool wantRead = false;
    bool wantWrite = false;
    bool readable = false;
    bool writable = false;
    bool failed = false;  // error or hang-up
};

class PeerSocket {
public:
    PeerSocket() = default;
    ~PeerSocket();
    PeerSocket(const PeerSocket&) = delete;
    PeerSocket& operator=(const PeerSocket&) = delete;

    // Binds address:port (address in host order; port 0 lets the system
    // pick) with a 1 MiB receive buffer. False with a reason when the
    // socket cannot be made or the address is taken.
    bool bind(std::uint32_t address, std::uint16_t port, std::string& error);
    // Binds a random 127.0.A.B (A and B in 1..254) on the port, trying
    // addresses until one is free; reports the address taken.
    bool bindRandomLoopback(std::uint16_t port, std::uint32_t& address, std::string& error);
    void close();
    bool isOpen() const { return fd_ >= 0; }

    // The bound address and port; an empty endpoint when not bound.
    Endpoint local() const;
    // Waits at most timeout for a datagram or a wake(); true when a
    // datagram may be waiting.
    bool wait(std::chrono::milliseconds timeout);
    // The same, also waiting on the extra descriptors and filling in what
    // each of them found.
    bool wait(std::vector<WaitItem>& extra, std::chrono::milliseconds timeout);
    // Interrupts a wait in progress (or the next one).
    void wake();
    // Reads one waiting datagram into buf; false when none is left. Waiting
    // datagrams are taken from the system several at a time; once a take
    // found fewer than it had room for and all are handed out, one call
    // says false without asking the system again (what arrived since keeps
    // the socket readable for the next wait).
    bool receive(Bytes& buf, Endpoint& from);
    // The same, with when the kernel queued the datagram on this socket, on
    // the steady clock (the time of the take when the kernel gave none).
    bool receive(Bytes& buf, Endpoint& from, std::chrono::steady_clock::time_point& arrived);
    // Sends one datagram to a valid IPv4 endpoint; the result is not looked
    // at. Between holdSends and sendHeld the datagram is kept instead, and
    // sendHeld puts every kept one out in order with as few system calls
    // as it can, runs of one size to one address segmented by the system.
    void sendTo(const Endpoint& to, const Bytes& bytes);
    void holdSends();
    void sendHeld();

private:
    struct Slot {
        std::size_t length = 0;
        Endpoint from;
        std::chrono::steady_clock::time_point arrived;
    };
    struct Held {
        Endpoint to;
        std::size_t offset = 0;
        std::size_t length = 0;
    };
    bool fill();
    void flushHeld();
    void sendNow(const Held* items, std::size_t count, const std::uint8_t* base);

    int fd_ = -1;
    int wakeFd_ = -1;
    // Receive slots for one take from the system, kept between receives.
    Bytes slotBytes_;
    std::vector<Slot> slots_;
    std::size_t taken_ = 0;      // slots filled by the last take
    std::size_t handedOut_ = 0;  // of those, already handed out
    bool lastTakeShort_ = false;
    // Sends kept between holdSends and sendHeld.
    bool holding_ = false;
    // Held runs go out segmented where the system offers it.
    bool segmenting_ = false;
    Bytes heldBytes_;
    std::vector<Held> held_;
};

}  // namespace orvix::test
