// X25519 through OpenSSL's EVP interface: the platform path kept beside our
// own implementation as a cross-check.
#include "overlay/protocol/platform_x25519.h"

#include <cstdio>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "overlay/protocol/crypto.h"

namespace orvix {

namespace {

// Kept per thread so that a failure on one thread does not replace the text another thread is
// about to read. A later call on the same thread does overwrite it.
thread_local std::string t_lastError;

// The failing step's OpenSSL error code, as eight lowercase hex digits.
void failWithStatus(const char* prefix) {
    // The mask keeps 32 bits, so the code never needs more than 8 digits. ERR_get_error takes the
    // oldest queued error, and clearing the rest stops them from showing up in the next failure's
    // text.
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08lx", ERR_get_error() & 0xFFFFFFFFul);
    ERR_clear_error();
    t_lastError = std::string(prefix) + digits;
}

// These deleters let the smart pointers below release OpenSSL objects on every early return.
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

}  // namespace

bool platformX25519Generate(X25519Key& key) {
    // The record is invalidated first, so a failed generation leaves it unusable for
    // platformX25519Shared, although its old key bytes are still in place.
    key.handle.reset();
    key.valid = false;
    CtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    if (!ctx) {
        t_lastError = "open provider failed";
        return false;
    }
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
        failWithStatus("generate/export failed st=");
        return false;
    }
    PkeyPtr pkey(raw);
    X25519Bytes priv{};
    X25519Bytes pub{};
    std::size_t privLen = priv.size();
    std::size_t pubLen = pub.size();
    if (EVP_PKEY_get_raw_private_key(pkey.get(), priv.data(), &privLen) != 1 ||
        EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &pubLen) != 1 ||
        privLen != priv.size() || pubLen != pub.size()) {
        secureWipe(priv.data(), priv.size());
        failWithStatus("generate/export failed st=");
        return false;
    }
    key.priv = priv;
    key.Pub = pub;
    // The record now has its own copy of the private key, so the local one is wiped before the
    // stack space is reused.
    secureWipe(priv.data(), priv.size());
    // Ownership passes from the unique pointer to a shared one. As the handle is stored as void,
    // it needs this deleter to free the key properly once the last holder lets go.
    key.handle = std::shared_ptr<void>(pkey.release(), [](void* k) {
        EVP_PKEY_free(static_cast<EVP_PKEY*>(k));
    });
    key.valid = true;
    t_lastError.clear();
    return true;
}

bool platformX25519FromPair(const X25519Bytes& priv, const X25519Bytes& pub, X25519Key& key) {
    key.priv = priv;
    key.Pub = pub;
    key.valid = true;
    // An old handle would belong to a different key, and platformX25519Shared would agree with
    // that one instead of the pair just copied.
    key.handle.reset();
    t_lastError.clear();
    return true;
}

// The agreement uses only the platform handle and never reads key.priv, which is why a record from
// platformX25519FromPair is refused here. On failure out is left untouched.
bool platformX25519Shared(const X25519Key& key, const X25519Bytes& peerPub, Bytes& out) {
    if (!key.valid || !key.handle) {
        t_lastError = "key not valid (no CNG handle)";
        return false;
    }
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPub.data(),
                                             peerPub.size()));
    CtxPtr ctx(EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(key.handle.get()), nullptr));
    if (!peer || !ctx) {
        t_lastError = "open provider failed";
        return false;
    }
    X25519Bytes raw{};
    std::size_t rawLen = raw.size();
    // OpenSSL refuses an all-zero agreement (a low-order peer key) here.
    if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), raw.data(), &rawLen) != 1 || rawLen != raw.size()) {
        failWithStatus("derive failed st=");
        return false;
    }
    Bytes digest = sha1(raw.data(), raw.size());
    secureWipe(raw.data(), raw.size());
    // sha1 returns an empty result when it fails, so the size is checked before anything reaches
    // the caller.
    if (digest.size() != Sha1Size) {
        failWithStatus("derive failed st=");
        return false;
    }
    out = std::move(digest);
    t_lastError.clear();
    return true;
}

const std::string& platformX25519LastError() { return t_lastError; }

std::string platformX25519SelfTestErr() {
    X25519Key key;
    if (!platformX25519Generate(key)) return "generate failed: " + t_lastError;
    Bytes secret;
    const bool agreed = platformX25519Shared(key, key.Pub, secret);
    // The outcome is already held in agreed, so the key can be cleared before either return path.
    key.clear();
    if (!agreed) return "self-agreement failed: " + t_lastError;
    if (secret.size() != Sha1Size) return "unexpected KDF size";
    // The OR of all bytes is 0 only when every byte is 0, so a single non-zero byte is enough to
    // pass.
    std::uint8_t acc = 0;
    for (std::uint8_t v : secret) acc |= v;
    if (acc == 0) return "KDF produced all-zero secret";
    return {};
}

bool platformX25519SelfTest() { return platformX25519SelfTestErr().empty(); }

}  // namespace orvix
