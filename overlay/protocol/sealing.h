// HMAC sealing of the packet types that no Session carries, and the punch
// tag that proves a peer's identity inside a punch message. Both tags are
// HMAC-SHA256 over the 36-byte marshalled header followed by the bytes.
#pragma once

#include <cstddef>

#include "overlay/protocol/bytes.h"
#include "overlay/protocol/packet.h"

namespace orvix {

// Largest punch fields whose PayloadLen (fields + two tags) fits 16 bits.
inline constexpr std::size_t PunchFieldsMax = 0xFFC0 - 1;

// The body followed by its 32-byte tag, computed over a copy of the header
// whose PayloadLen is body + 32. Empty when the HMAC fails.
Bytes sealHmac(const Bytes& macKey, const Header& header, const Bytes& body);

// True when `tag` is 32 bytes and matches the header as received (its
// PayloadLen unchanged) and the body; compared in constant time.
bool openHmac(const Bytes& macKey, const Header& header, const Bytes& body, const Bytes& tag);

// The 32-byte punch tag over a copy of the header whose PayloadLen is
// fields + 64. Empty for an empty key, for fields above PunchFieldsMax and
// on failure.
Bytes sealPunchTag(const Bytes& key, const Header& header, const Bytes& fields);

// True when the key is not empty, `tag` is 32 bytes and it matches the
// header as received and the fields; compared in constant time.
bool openPunchTag(const Bytes& key, const Header& header, const Bytes& fields, const Bytes& tag);

}  // namespace orvix
