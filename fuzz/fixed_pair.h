// A deterministic X25519 pair for the targets and seeds that need an
// identity: private key bytes seed, seed + 1, ..., public key computed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "overlay/protocol/x25519.h"

namespace orvix::fuzz {

inline X25519Key fixedPair(std::uint8_t seed) {
    X25519Bytes priv{};
    for (std::size_t i = 0; i < priv.size(); ++i) priv[i] = static_cast<std::uint8_t>(seed + i);
    X25519Bytes pub{};
    const X25519Bytes base{9};
    x25519Core(pub, priv, base);
    X25519Key key;
    FUZZ_CHECK(x25519FromPair(priv, pub, key));
    return key;
}

}  // namespace orvix::fuzz
