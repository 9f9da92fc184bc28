// What the kernel dropped at one UDP socket of this host because its
// receive buffer was full: on a loaded machine a test peer's thread can
// fall behind, and the soak tells those drops from the station's losses.
#pragma once

#include <cstdint>
#include <optional>

#include "overlay/protocol/packet.h"

namespace orvix::test {

// The datagrams dropped so far at the IPv4 UDP socket bound to the
// endpoint; nothing when no such socket is listed.
std::optional<std::uint64_t> udpSocketDrops(const Endpoint& bound);

}  // namespace orvix::test
