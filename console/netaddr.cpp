/*
 * Turns raw address bytes into endpoints and text, leaving the endpoint rules to the overlay's own
 * code and formatting only bare addresses here.
 */
#include "console/netaddr.h"

#include <fmt/format.h>

#include "overlay/engine/udp_socket.h"

namespace orvix::console {

Endpoint EndpointFromUDP(const std::uint8_t* ip, std::size_t length, std::uint16_t port) {
    // The engine's socket takes its sources through the same rule.
    return endpointFromUdp(ip, length, port);
}

std::string ipBytesToString(const std::uint8_t* ip, std::size_t length) {
    if (length == 4) return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
    if (length != 16) return {};
    std::string out;
    for (int g = 0; g < 8; ++g) {
        if (g > 0) out += ':';
        // Two bytes form one group, high byte first: 20 01 gives "2001" and 00 01 gives "1", so
        // the IPv6 loopback reads 0:0:0:0:0:0:0:1.
        out += fmt::format("{:x}", (ip[2 * g] << 8) | ip[2 * g + 1]);
    }
    return out;
}

std::string endpointText(const Endpoint& ep) { return ep.toString(Ipv6Text::Compact); }

}  // namespace orvix::console
