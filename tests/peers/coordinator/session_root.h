// The X25519 root of a coordinator session, computed on the coordinator's
// side from its own definition rather than taken from the engine.
#pragma once

#include <vector>

#include "overlay/protocol/bytes.h"

namespace orvix::test {

// SHA-256 over each agreement value preceded by its length byte, then each
// public key preceded by the byte 32: 216 bytes for four 20-byte values and
// four keys. Empty when hashing fails.
Bytes sessionRootX(const std::vector<Bytes>& dhValues, const std::vector<Bytes>& publicKeys);

}  // namespace orvix::test
