// Asking a network's coordinator for the network's display name with
// nothing but the network key.
#pragma once

#include <cstdint>
#include <string>

namespace orvix {

// Sends one sealed name request to the coordinator in the key (at most
// twice, waiting 1200 ms for each reply) and takes the first reply that
// carries the network's seal, id and a non-empty name. deviceId is the
// request's source (0 is sent as 1). True with name set; false on any
// failure, name unchanged. Blocks up to about 2.4 s.
bool probeNetworkName(const std::string& keyText, std::uint64_t deviceId, std::string& name);

}  // namespace orvix
