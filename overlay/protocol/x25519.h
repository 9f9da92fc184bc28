// X25519 Diffie-Hellman (RFC 7748) for the identity and ephemeral keys: key
// generation, rebuilding a stored pair, and the shared secret, which callers
// receive as the SHA-1 digest of the raw X25519 result.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "overlay/protocol/bytes.h"

namespace orvix {

// A private scalar, a public key or a raw X25519 result: 32 bytes,
// little-endian.
using X25519Bytes = std::array<std::uint8_t, 32>;

// A key pair. `priv` is kept exactly as drawn or stored (clamping happens
// inside every multiplication); `Pub` = X25519(priv, 9).
struct X25519Key {
    X25519Bytes priv{};
    X25519Bytes Pub{};
    bool valid = false;
    // Only the platform path sets it; it releases itself with the last copy.
    std::shared_ptr<void> handle;

    // Wipes the private key and returns the record to its empty state.
    void clear();
};

// The X25519 function of RFC 7748 for any 32-byte scalar and u-coordinate:
// out = X25519(scalar, u). Runs in time independent of its inputs.
void x25519Core(X25519Bytes& out, const X25519Bytes& scalar, const X25519Bytes& u);

// Draws a fresh pair. False with "CSPRNG failed" when the generator fails;
// the record is then unchanged.
bool x25519Generate(X25519Key& key);

// Stores a pair after checking pub = X25519(priv, 9). False with "pub does
// not match priv" (record unchanged) when they differ.
bool x25519FromPair(const X25519Bytes& priv, const X25519Bytes& pub, X25519Key& key);

// out = SHA-1 of X25519(key.priv, peerPub), 20 bytes. False with "key not
// valid", "low-order peer key (all-zero shared secret)" or "sha1 failed";
// `out` is then unchanged.
bool x25519Shared(const X25519Key& key, const X25519Bytes& peerPub, Bytes& out);

// The text of the last failure of an X25519 operation on this thread; empty
// after a success.
const std::string& x25519LastError();

// Runs the RFC 7748 section 6.1 agreement through the functions above;
// empty when it passes, else the first failure's text.
std::string x25519SelfTestErr();
// True when x25519SelfTestErr() is empty.
bool x25519SelfTest();

}  // namespace orvix
