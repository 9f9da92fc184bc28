// X25519 key records, the shared secret and the RFC 7748 self-test over
// x25519Core.
#include "overlay/protocol/x25519.h"

#include <algorithm>

#include "overlay/protocol/crypto.h"
#include "overlay/protocol/hex_text.h"

namespace orvix {

namespace {

// Per thread, so that a failure text read right after a failed call is the
// text of that call, whatever other threads do meanwhile.
thread_local std::string t_lastError;

// Only records the text; the caller still has to return false itself.
void fail(const char* text) { t_lastError = text; }

// The little-endian u-coordinate 9: the 31 bytes not listed are zero.
constexpr X25519Bytes kBasePoint = {9};

// ORs all 32 bytes together with no early exit, so the time taken does not tell where the first
// non-zero byte of a secret stands.
bool allZero(const X25519Bytes& b) {
    std::uint8_t acc = 0;
    for (std::uint8_t v : b) acc |= v;
    return acc == 0;
}

// The array size admits only 64 digits plus the terminator, so a literal of another length does
// not compile. Digits must be lower case: "7d" gives 7 << 4 | 13 = 125.
constexpr X25519Bytes fromHex(const char (&hex)[65]) {
    X25519Bytes out{};
    auto nibble = [](char c) {
        return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    };
    for (int i = 0; i < 32; ++i)
        out[i] = static_cast<std::uint8_t>((nibble(hex[2 * i]) << 4) | nibble(hex[2 * i + 1]));
    return out;
}

void hexAppend(std::string& text, const X25519Bytes& b) { text += hexText(b.data(), b.size()); }

// RFC 7748 section 6.1.
constexpr X25519Bytes alicePriv =
    fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
constexpr X25519Bytes alicePub =
    fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
constexpr X25519Bytes bobPriv =
    fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
constexpr X25519Bytes bobPub =
    fromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
constexpr X25519Bytes rfcShared =
    fromHex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

}  // namespace

void X25519Key::clear() {
    // The private half goes through secureWipe, while a plain fill does for the public one.
    secureWipe(priv.data(), priv.size());
    Pub.fill(0);
    valid = false;
    handle.reset();
}

bool x25519Generate(X25519Key& key) {
    Bytes drawn = randomBytes(32);
    if (drawn.size() != 32) {
        fail("CSPRNG failed");
        return false;
    }
    std::copy(drawn.begin(), drawn.end(), key.priv.begin());
    // The scalar now lives in key.priv, so the heap copy is wiped before its buffer is freed.
    secureWipe(drawn.data(), drawn.size());
    x25519Core(key.Pub, key.priv, kBasePoint);
    key.valid = true;
    t_lastError.clear();
    return true;
}

bool x25519FromPair(const X25519Bytes& priv, const X25519Bytes& pub, X25519Key& key) {
    X25519Bytes derived{};
    x25519Core(derived, priv, kBasePoint);
    // The key is written only after this check, so a mismatch leaves an earlier pair in it usable.
    if (derived != pub) {
        fail("pub does not match priv");
        return false;
    }
    key.priv = priv;
    key.Pub = pub;
    key.valid = true;
    t_lastError.clear();
    return true;
}

bool x25519Shared(const X25519Key& key, const X25519Bytes& peerPub, Bytes& out) {
    if (!key.valid) {
        fail("key not valid");
        return false;
    }
    X25519Bytes raw{};
    x25519Core(raw, key.priv, peerPub);
    // A low-order peer key forces the all-zero result whatever our scalar,
    // so every party would share the same "secret" (RFC 7748 section 6.1).
    if (allZero(raw)) {
        fail("low-order peer key (all-zero shared secret)");
        return false;
    }
    Bytes digest = sha1(raw.data(), raw.size());
    // Wiped before the digest is checked, so that the failure return below leaves no raw secret on
    // the stack either.
    secureWipe(raw.data(), raw.size());
    if (digest.size() != Sha1Size) {
        fail("sha1 failed");
        return false;
    }
    // Assigned last, which is what keeps the caller's buffer unchanged on every failure.
    out = std::move(digest);
    t_lastError.clear();
    return true;
}

// The reference is to this thread's own string, which the next generate, pair or shared call on
// the thread overwrites; copy it to keep the text.
const std::string& x25519LastError() { return t_lastError; }

// Tests x25519Core alone against the published values first, then the key functions built on it,
// so the text returned shows which layer failed.
std::string x25519SelfTestErr() {
    X25519Bytes computed{};
    x25519Core(computed, alicePriv, kBasePoint);
    if (computed != alicePub) {
        std::string text = "alice pub mismatch, got=";
        hexAppend(text, computed);
        return text;
    }
    X25519Bytes raw{};
    x25519Core(raw, alicePriv, bobPub);
    if (raw != rfcShared) {
        std::string text = "RFC shared mismatch, got=";
        hexAppend(text, raw);
        return text;
    }
    X25519Key alice;
    if (!x25519FromPair(alicePriv, alicePub, alice)) return "fromPair(alice): " + t_lastError;
    Bytes aliceShared;
    if (!x25519Shared(alice, bobPub, aliceShared)) return "shared(alice): " + t_lastError;
    // Ties the wrapper to the raw result already checked against the RFC value.
    if (aliceShared != sha1(raw.data(), raw.size())) return "shared != sha1(raw)";
    X25519Key bob;
    if (!x25519FromPair(bobPriv, bobPub, bob)) return "fromPair(bob): " + t_lastError;
    Bytes bobShared;
    if (!x25519Shared(bob, alicePub, bobShared)) return "shared(bob): " + t_lastError;
    // Bob's side uses the other private key and must still reach the same digest.
    if (bobShared != aliceShared) return "shared not symmetric";
    return {};
}

bool x25519SelfTest() { return x25519SelfTestErr().empty(); }

}  // namespace orvix
