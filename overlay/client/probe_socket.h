// The name probe's own blocking IPv4 UDP socket with a receive time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "overlay/protocol/bytes.h"

namespace orvix {

class ProbeSocket {
public:
    ProbeSocket() = default;
    ~ProbeSocket();
    ProbeSocket(const ProbeSocket&) = delete;
    ProbeSocket& operator=(const ProbeSocket&) = delete;

    // Opens the socket (local port chosen at the first send) with the
    // receive time-out; false when it cannot.
    bool open(std::chrono::milliseconds receiveTimeout);
    // Sends the datagram to the IPv4 address (host order) and port.
    bool sendTo(std::uint32_t address, std::uint16_t port, const Bytes& datagram);
    // Receives one datagram from anyone into the buffer: its length, or -1
    // on time-out, error or a datagram longer than the buffer.
    long receive(std::uint8_t* buffer, std::size_t capacity);
    void close();

private:
    int fd_ = -1;
};

}  // namespace orvix
