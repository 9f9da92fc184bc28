// The sealed key blob that the ground station writes and the console proxy
// reads: "OVK1", version 1, a 12-byte nonce, then the AES-256-GCM
// ciphertext of the secret with its 16-byte tag, under a key both programs
// derive from the machine id. One code for both programs, standard library
// only, so that the console links it without Qt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "overlay/protocol/bytes.h"

namespace orvix {

// File name ending of a blob: "<name>.keybin".
inline constexpr const char* kKeyBlobSuffix = ".keybin";
// Magic, version, and the offsets and sizes of the framing.
inline constexpr std::uint8_t kKeyBlobMagic[4] = {'O', 'V', 'K', '1'};
inline constexpr std::uint8_t kKeyBlobVersion = 1;
inline constexpr std::size_t kKeyBlobNonceAt = 5;
inline constexpr std::size_t kKeyBlobNonceSize = 12;
inline constexpr std::size_t kKeyBlobSealedAt = kKeyBlobNonceAt + kKeyBlobNonceSize;
inline constexpr std::size_t kKeyBlobTagSize = 16;
// Steps of the HMAC chain behind the blob key.
inline constexpr int kKeyPBKDF2Iter = 100000;

// The bytes the blob key is derived from on this machine: the machine id,
// else the host name, else empty. The same in both programs.
std::string keyBlobMachineId();

// The 32-byte blob key: HMAC-SHA256 keyed by the machine id over the
// deployment's salt label and the block number 1, then 99999 more steps
// over the previous link; the last link is the key. Empty when an HMAC
// fails. Costs 100000 HMACs and is never cached.
Bytes keyBlobKey(const std::string& machineId);

// The blob of a secret sealed under the key with the given nonce; empty
// when the key is not 32 bytes, the nonce not 12 or the sealing fails.
Bytes sealKeyBlob(const std::string& secret, const Bytes& blobKey, const Bytes& nonce);

// The secret sealed in a blob's bytes; empty for anything of 32 bytes or
// fewer, a wrong magic or version, or a seal that does not open.
std::string openKeyBlob(const Bytes& blob, const Bytes& blobKey);

// Reads the file at path (never through a symbolic link) and opens it as a
// blob; empty when the file is missing, unreadable or no blob of this key.
std::string readKeyBlobFile(const std::string& path, const Bytes& blobKey);

// The log line of both programs for a key file that is there but not the
// user's own (checkOwnFile) and so was not read: it names the file and
// says why.
std::string keyFilePassedOver(const std::string& path, const std::string& reason);

// Stores the secret at path: seals it under a fresh 12-byte nonce, creates
// the folder (0700) when missing, writes path + ".tmp" (0600) and renames
// it over path in one step, then reads the file back and opens it. An
// empty nonce stands for a random source that gave nothing. False with a
// reason in error when any step fails; the file at path then keeps its
// previous content unless the read-back found the new one unreadable.
bool writeKeyBlobFile(const std::string& path, const std::string& secret, const Bytes& blobKey,
                      const Bytes& nonce, std::string& error);

}  // namespace orvix
