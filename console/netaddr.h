// UDP source addresses as the console's client keeps and writes them:
// IPv4-mapped sources become IPv4 endpoints, other IPv6 sources keep all
// 16 bytes, and IPv6 text is eight unshortened groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "overlay/protocol/packet.h"

namespace orvix::console {

// A 4-byte address or a 16-byte IPv4-mapped one (::ffff:a.b.c.d) gives
// family 4; any other 16-byte address family 6 with every byte. Other
// lengths give an empty family-4 endpoint. The port is kept.
Endpoint EndpointFromUDP(const std::uint8_t* ip, std::size_t length, std::uint16_t port);

// 4 bytes: dotted decimal. 16 bytes: eight lower-case hexadecimal groups
// without leading zeros, joined by ":", zero runs not shortened. Empty for
// any other length.
std::string ipBytesToString(const std::uint8_t* ip, std::size_t length);

// "[v6 text]:port" for family 6, "a.b.c.d:port" otherwise.
std::string endpointText(const Endpoint& ep);

}  // namespace orvix::console
