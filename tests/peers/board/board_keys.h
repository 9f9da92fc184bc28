// The board's own key derivations, written from their definitions so that
// the board checks the engine's instead of sharing them: the session root
// over four X25519 agreements, the punch-tag key, and the device id of a
// hardware serial.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "overlay/protocol/bytes.h"
#include "overlay/protocol/x25519.h"

namespace orvix::test {

// SHA-256 over, for each agreement, its length byte and its bytes, then for
// each public key the byte 32 and its 32 bytes. Empty when hashing fails.
Bytes boardSessionRoot(const std::vector<Bytes>& dh, const std::vector<X25519Bytes>& pubs);

// SHA-256 over the punch-tag label and the static-static agreement of the
// own identity with the peer's static key; empty when the agreement or the
// hash fails.
Bytes boardPunchTagKey(const X25519Key& identity, const X25519Bytes& peerStatic);

// 0x02 followed by the first five bytes of SHA-256 over the serial label
// and the serial; 0 when hashing fails.
std::uint64_t boardDeviceIdForSerial(const std::string& serial);

}  // namespace orvix::test
