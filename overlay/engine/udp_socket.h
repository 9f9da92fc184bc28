// The engine's transport underneath its thread: one UDP socket, a wake
// signal that ends a wait early (stop, new work), a bounded wait for either,
// and the coordinator's name lookup. Nothing above this header knows the
// system's socket calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "overlay/protocol/packet.h"

namespace orvix {

// A UDP socket, IPv4 or dual-stack. Not copyable; closes itself.
class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Creates a non-blocking IPv4 datagram socket, or with dualStack an IPv6
    // one that also carries IPv4 (falling back to IPv4 only where the system
    // has no IPv6). False when the system refuses.
    bool open(bool dualStack = false);
    // Binds to the any address and a port the system picks. False when refused.
    bool bindAny();
    // Asks for a receive buffer of the given size; the system may cap it.
    void setReceiveBuffer(int bytes);
    // Asks the system to keep runs of datagrams of one size from one sender
    // together (UDP GRO) where it offers that, so that a burst such as a
    // board's Acks is one slot of receiveBatch, which cuts it into its
    // datagrams. From then on only receiveBatch may read the socket.
    void receiveRunsTogether();
    bool isOpen() const { return fd_ >= 0; }
    // The local port, 0 when closed or unknown.
    std::uint16_t localPort() const;

    enum class RecvResult { Datagram, WouldBlock, Error };
    // Receives one datagram into buf; fills its length and sender: family 4
    // for IPv4 sources (IPv4-mapped ones included), family 6 with all 16
    // bytes for other IPv6 sources. On Error, errorCode holds the system's code.
    RecvResult receive(std::uint8_t* buf, std::size_t capacity, std::size_t& length,
                       Endpoint& sender, int& errorCode);
    // Where one slot of a batch landed: its length and sender, as receive()
    // gives them, and the size of the datagrams in it. A slot holds one
    // datagram (segment == length), or a run of datagrams of one sender
    // that the system kept together (segment bytes each, the last perhaps
    // shorter).
    struct Received {
        std::size_t length = 0;
        std::size_t segment = 0;
        Endpoint sender;
    };
    // Receives up to `slots` waiting datagrams, or runs of them, with one
    // system call, the i-th into buf + i * capacity, and fills
    // out[0..count). WouldBlock when none is waiting; Error (count 0,
    // errorCode set) when the system fails. Runs come as one slot only after
    // receiveRunsTogether().
    RecvResult receiveBatch(std::uint8_t* buf, std::size_t capacity, std::size_t slots,
                            Received* out, std::size_t& count, int& errorCode);
    // One send; the outcome is not reported. An IPv4 socket sends nothing to
    // a family-6 endpoint.
    void sendTo(const Endpoint& to, const std::uint8_t* data, std::size_t length);
    // One datagram of a batch send.
    struct Outgoing {
        Endpoint to;
        const std::uint8_t* data = nullptr;
        std::size_t length = 0;
    };
    // Sends the datagrams in order, as sendTo would one by one, with as few
    // system calls as the system allows; outcomes are not reported. A run
    // of datagrams of one size to one endpoint (its last may be shorter)
    // goes down the stack once, cut into those datagrams only at its end
    // (UDP segmentation offload), where the system offers it: the receiver
    // gets the same datagrams, and a data path of full frames costs the
    // stack one pass per run instead of one per datagram.
    void sendBatch(const Outgoing* items, std::size_t count);
    void close();

    int fd() const { return fd_; }

private:
    void sendItems(const Outgoing* items, std::size_t count, bool segment);

    int fd_ = -1;
    bool v6_ = false;
    // Runs go out segmented while the system takes it; a path that refuses
    // a segment size (its MTU) has every run of that size or more sent
    // datagram by datagram.
    bool segmenting_ = false;
    std::size_t segmentRefusedFrom_ = 0;
};

// A UDP source address as an endpoint: 4 bytes, or 16 in the IPv4-mapped
// form ::ffff:a.b.c.d, give family 4; any other 16 bytes give family 6 with
// every byte; other lengths an empty family-4 endpoint. The port is kept.
Endpoint endpointFromUdp(const std::uint8_t* ip, std::size_t length, std::uint16_t port);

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
// such as the adapter's read event; Readable when either input is. With
// `woken` given, it tells whether the signal was raised, whatever the
// result, so that the caller lowers it only then.
WaitResult waitForInput(const UdpSocket& sock, const WakeSignal& wake, int extraFd,
                        int timeoutMs, bool* woken = nullptr);

// Looks the host up for IPv4 datagram sockets and gives its first address
// with the port. False when there is no answer.
bool resolveIpv4(const std::string& host, std::uint16_t port, Endpoint& out);

}  // namespace orvix
