// The framing that device.id and identity.key share: an 8-byte header
// (magic, version 1, algorithm 1 = AES-256-GCM, two reserved bytes), a
// 12-byte nonce, then the AES-256-GCM ciphertext and tag, with the header
// as additional data, under a key bound to the machine fingerprint.
// Internal to the configuration code; the tests build files with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "overlay/protocol/bytes.h"
#include "overlay/protocol/x25519.h"

namespace orvix {

using SealedHeader = std::array<std::uint8_t, 8>;

inline constexpr std::size_t kSealedHeaderSize = 8;
inline constexpr std::size_t kSealedNonceSize = 12;
inline constexpr std::size_t kSealedPrefixSize = kSealedHeaderSize + kSealedNonceSize;
inline constexpr std::size_t kGcmTagSize = 16;

// Headers of the device file, its earlier variant, and the identity file.
inline constexpr SealedHeader kIdHeader = {'O', 'V', 'I', 'D', 1, 1, 0, 0};
inline constexpr SealedHeader kIdHeaderLegacy = {'N', 'V', 'I', 'D', 1, 1, 0, 0};
inline constexpr SealedHeader kIdentityHeader = {'O', 'V', 'I', 'K', 1, 1, 0, 0};

// Sizes of the two files.
inline constexpr std::size_t kDeviceFileSize = kSealedPrefixSize + 8 + kGcmTagSize;      // 44
inline constexpr std::size_t kIdentityFileSize = kSealedPrefixSize + 64 + kGcmTagSize;  // 100

// The 32-byte file key of a fingerprint (HKDF-SHA256 with the deployment's
// salt and info labels); empty when the derivation fails.
Bytes deviceFileKey(const std::string& fingerprint);

// header | fresh nonce | sealed plaintext. False (out unchanged) when the
// key is not 32 bytes, the nonce cannot be drawn or sealing fails.
bool sealStateFile(const Bytes& key, const SealedHeader& header, const Bytes& plaintext,
                   Bytes& out);

// Opens content[20..] with the nonce at 8..19 and the header bytes as found
// as additional data. The caller has checked the header and the size
// (at least kSealedPrefixSize + kGcmTagSize bytes).
bool openStateFile(const Bytes& key, const Bytes& content, Bytes& plaintext);

// The 44-byte device file for an id, under kIdHeader.
bool sealDeviceId(const Bytes& key, std::uint64_t id, Bytes& out);

// Reads a device file ("OVID" or the earlier "NVID"). False with the
// refusal reason in error; on success id is set and error untouched.
bool openDeviceId(const Bytes& key, const Bytes& content, std::uint64_t& id, std::string& error);

// The 100-byte identity file for a pair (private then public half), under
// kIdentityHeader.
bool sealIdentityFile(const Bytes& key, const X25519Key& pair, Bytes& out);

// Reads an identity file: the stored pair, or false when the content does
// not hold one that belongs together or the key is not 32 bytes. The console
// tool takes any file of at least 68 bytes and rebuilds the public half
// from the private one; the ground station needs the 100-byte file.
bool openIdentityFile(const Bytes& key, const Bytes& content, X25519Key& pair);

}  // namespace orvix
