// The network id and the keys derived from the network password, and the
// two directional keys of one session. The coordinator and the boards derive
// the same values, so every input byte is part of the protocol.
#pragma once

#include <cstdint>
#include <string_view>

#include "overlay/protocol/bytes.h"

namespace orvix {

// The network's long-term keys, 32 bytes each.
struct Keys {
    Bytes EncKey;  // session root when no X25519 root is available
    Bytes MacKey;  // keys the HMAC-sealed packet types
};

// The two directional keys of one session, 32 bytes each. The initiator
// sends with i2r and receives with r2i; the responder the other way round.
struct SessionKeys {
    Bytes i2r;
    Bytes r2i;
};

// The 32-bit network id of a password: never 0; 0 only when hashing fails.
std::uint32_t deriveNetworkId(std::string_view password);

// The network keys of a password and its network id. Throws
// std::runtime_error("orvix: key derivation failed") when a step fails.
Keys deriveNetworkKeys(std::string_view password, std::uint32_t networkId);

// The session keys from a 32-byte root, the two 16-byte salts and the
// label | initiator | responder text. Throws
// std::runtime_error("orvix: session key derivation failed") on failure.
SessionKeys deriveSessionKeys(const Bytes& root, const Bytes& initiatorSalt,
                              const Bytes& responderSalt, std::string_view initiator,
                              std::string_view responder, std::string_view label);

}  // namespace orvix
