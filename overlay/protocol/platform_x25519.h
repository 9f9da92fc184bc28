// A second X25519 over the platform's library (OpenSSL). Nothing in the
// library calls it; the tests hold our own X25519 against it. It fills the
// same X25519Key record, with `handle` holding the platform key.
#pragma once

#include <string>

#include "overlay/protocol/bytes.h"
#include "overlay/protocol/x25519.h"

namespace orvix {

// Replaces the record with a platform-generated pair. False with "open
// provider failed" or "generate/export failed st=<8 hex digits>".
bool platformX25519Generate(X25519Key& key);

// Copies both halves and marks the record valid without a platform key;
// always true. Such a key cannot agree on this path.
bool platformX25519FromPair(const X25519Bytes& priv, const X25519Bytes& pub, X25519Key& key);

// out = SHA-1 of the platform agreement with peerPub, 20 bytes. False with
// "key not valid (no CNG handle)", "open provider failed" or
// "derive failed st=<8 hex digits>".
bool platformX25519Shared(const X25519Key& key, const X25519Bytes& peerPub, Bytes& out);

// The last failure text of this path on this thread; empty after a success.
const std::string& platformX25519LastError();

// Generates a key and agrees with its own public key; empty when passed.
std::string platformX25519SelfTestErr();
// True when platformX25519SelfTestErr() is empty.
bool platformX25519SelfTest();

}  // namespace orvix
