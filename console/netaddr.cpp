#include "console/netaddr.h"

#include <algorithm>

#include <fmt/format.h>

namespace orvix::console {

Endpoint EndpointFromUDP(const std::uint8_t* ip, std::size_t length, std::uint16_t port) {
    Endpoint ep;
    ep.Port = port;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (length == 4) {
        std::copy(ip, ip + 4, ep.IP.begin());
    } else if (length == 16 && std::equal(kMapped, kMapped + 12, ip)) {
        std::copy(ip + 12, ip + 16, ep.IP.begin());
    } else if (length == 16) {
        ep.Fam = FamIPv6;
        std::copy(ip, ip + 16, ep.IP.begin());
    }
    return ep;
}

std::string ipBytesToString(const std::uint8_t* ip, std::size_t length) {
    if (length == 4) return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
    if (length != 16) return {};
    std::string out;
    for (int g = 0; g < 8; ++g) {
        if (g > 0) out += ':';
        out += fmt::format("{:x}", (ip[2 * g] << 8) | ip[2 * g + 1]);
    }
    return out;
}

std::string endpointText(const Endpoint& ep) {
    if (ep.Fam == FamIPv6) return fmt::format("[{}]:{}", ipBytesToString(ep.IP.data(), 16), ep.Port);
    return fmt::format("{}:{}", ipBytesToString(ep.IP.data(), 4), ep.Port);
}

}  // namespace orvix::console
