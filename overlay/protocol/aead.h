// One-shot AES-256-GCM sealing with a caller-chosen key, nonce and
// additional data, for sealed files and the key blob. Packets go through a
// Session instead, which keeps its key schedule.
#pragma once

#include <cstddef>
#include <cstdint>

#include "overlay/protocol/bytes.h"

namespace orvix {

// Ciphertext of `length` bytes followed by the 16-byte tag. Empty when the
// key is not 32 bytes, the nonce not 12 bytes, or the platform fails.
Bytes sealAead(const Bytes& key, const Bytes& nonce, const std::uint8_t* aad,
               std::size_t aadLen, const std::uint8_t* plaintext, std::size_t length);

// Opens `n` sealed bytes (ciphertext then tag). True when authentic, with
// the plaintext in `plaintext`. Below 16 bytes, with a wrong-sized key or
// nonce, or when the platform fails to key, `plaintext` is left untouched;
// on an authentication failure it is emptied.
bool openAead(const Bytes& key, const Bytes& nonce, const std::uint8_t* aad, std::size_t aadLen,
              const std::uint8_t* input, std::size_t n, Bytes& plaintext);

}  // namespace orvix
