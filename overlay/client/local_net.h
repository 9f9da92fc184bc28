// The machine's own IPv4 endpoints, offered to the coordinator so that a
// peer on the same network can reach us directly, and the host:port text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "overlay/protocol/packet.h"

namespace orvix {

// One family-4 endpoint with the given port for every IPv4 address of every
// interface that is up and not a loopback, in the order the system lists
// them. Loopback (127.0.0.0/8), link-local (169.254.0.0/16), 0.0.0.0 and
// the address to leave out (host byte order; 0 leaves out nothing extra)
// are skipped. Empty when the system cannot list its addresses.
std::vector<Endpoint> localUdpEndpoints(std::uint16_t port, std::uint32_t leaveOut);

// Splits "host:port" at its last colon. True when the host is not empty
// and the text after the colon reads (like a standard string-to-integer
// conversion) as a port of 1 to 65535; host and port are set only then.
// Brackets around an IPv6 host stay.
bool splitEndpoint(std::string_view text, std::string& host, std::uint16_t& port);

}  // namespace orvix
