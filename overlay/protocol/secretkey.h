// The network key text: 18 hexadecimal characters that carry the network
// password and the coordinator's IPv4 address under a CRC-8 checksum. The
// decoder reads both the current and the legacy layout; the encoder writes
// the current one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvix {

// Hex characters of a key text, and of the password inside it.
inline constexpr std::size_t secretKeyLen = 18;
inline constexpr std::size_t JoinPasswordLen = 8;
// The coordinator's UDP port.
inline constexpr std::uint16_t CoordinatorPort = 3457;

// A decoded network key.
struct SecretKey {
    std::string Address;   // coordinator IPv4, dotted decimal, no leading zeros
    std::string Password;  // 8 lowercase hex characters

    // "Address:3457", the coordinator's UDP endpoint as text.
    std::string dialAddress() const;
};

// Decodes a key text (white space anywhere and upper case allowed). True:
// `key` holds the fields and `error` is empty. False: `error` holds "not a
// hex string", "not 18 hex characters", "address is 0.0.0.0" or "checksum
// mismatch", and `key` is unchanged.
bool decodeSecretKey(std::string_view text, SecretKey& key, std::string& error);

// Writes the current-layout key text for `key`: 18 lowercase hex
// characters. False with "address must be an IPv4 address" or "password
// must be eight hex characters"; `text` is written only on success.
bool encodeSecretKey(const SecretKey& key, std::string& text, std::string& error);

// Runs the pinned vectors of both layouts through the encoder, the decoder
// and dialAddress; false with a "self test: ..." text at the first
// difference.
bool secretKeySelfTest(std::string& error);

// The key text's checksum: CRC-8/SMBUS (polynomial 0x07, no reflection,
// initial value and final XOR 0).
std::uint8_t secretKeyCrc8(const std::uint8_t* data, std::size_t n);

}  // namespace orvix
