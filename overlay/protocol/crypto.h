// Hashes, HMAC-SHA256, HKDF-SHA256 (RFC 5869), Ed25519 signature checks,
// constant-time comparison and system random bytes. Every function is stateless; a failure is an empty
// result (or false). Nothing here throws or logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "overlay/protocol/bytes.h"

namespace orvix {

// Sizes of the digests and of the HKDF pseudorandom key.
inline constexpr std::size_t Sha256Size = 32;
inline constexpr std::size_t Sha1Size = 20;
// RFC 5869 bounds the expansion at 255 blocks of 32 bytes.
inline constexpr std::size_t HkdfMaxLength = 255 * Sha256Size;
// Sizes of an Ed25519 public key and signature (RFC 8032).
inline constexpr std::size_t Ed25519PublicKeySize = 32;
inline constexpr std::size_t Ed25519SignatureSize = 64;

// SHA-256 of `length` bytes at `data` (null allowed when length is 0);
// 32 bytes, empty on failure.
Bytes sha256(const std::uint8_t* data, std::uint64_t length);

// SHA-1 of `length` bytes at `data`; 20 bytes, empty on failure. Only the
// X25519 shared secret uses it.
Bytes sha1(const std::uint8_t* data, std::uint64_t length);

// `n` bytes from the system generator; empty on failure and for n = 0,
// never a partly filled buffer.
Bytes randomBytes(std::uint64_t n);

// HMAC-SHA256 under `key` (any length, empty included); 32 bytes, empty
// on failure.
Bytes hmacSha256(const Bytes& key, const std::uint8_t* data, std::uint64_t length);
Bytes hmacSha256(const Bytes& key, const Bytes& data);

// A chain of `links` HMAC-SHA256 under one key: the first over `message`,
// each next one over the one before; the last link, 32 bytes. Empty for
// fewer than one link and on failure.
Bytes hmacSha256Chain(const Bytes& key, const Bytes& message, int links);

// HKDF extract: HMAC-SHA256(salt, ikm), an empty salt standing for 32 zero
// bytes. 32 bytes, empty on failure.
Bytes hkdfExtract(const Bytes& salt, const Bytes& ikm);

// HKDF expand: the first `length` bytes of T(1) | T(2) | ... Empty for an
// empty prk, for length 0, for length above HkdfMaxLength and on failure.
Bytes hkdfExpand(const Bytes& prk, const Bytes& info, std::uint64_t length);

// hkdfExpand(hkdfExtract(salt, ikm), bytes of info, length); empty on failure.
Bytes deriveKey(const Bytes& ikm, const Bytes& salt, std::string_view info,
                std::uint64_t length);

// True when the n bytes at a and b are equal; takes the same time for any
// contents of equal length. n = 0 gives true.
bool constantTimeEqual(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

// True when `tag` is exactly 32 bytes and equals HMAC-SHA256(key, data).
bool verifyTag(const Bytes& key, const Bytes& data, const Bytes& tag);

// True when `signature` is a valid Ed25519 signature (RFC 8032, pure form)
// by `publicKey` over the `length` bytes at `data`. False for a key or
// signature of the wrong size and on any failure.
bool verifyEd25519(const Bytes& publicKey, const std::uint8_t* data, std::uint64_t length,
                   const Bytes& signature);

// Overwrites `n` bytes at `p` with zeros in a way the compiler keeps, for
// key material that is about to be released.
void secureWipe(void* p, std::size_t n);

}  // namespace orvix
