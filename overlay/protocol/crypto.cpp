// HKDF-SHA256 over HMAC, and the comparisons; the primitives themselves
// come from the OpenSSL backend.
#include "overlay/protocol/crypto.h"

namespace orvix {

Bytes hmacSha256(const Bytes& key, const Bytes& data) {
    return hmacSha256(key, data.data(), data.size());
}

Bytes hkdfExtract(const Bytes& salt, const Bytes& ikm) {
    if (salt.empty()) return hmacSha256(Bytes(Sha256Size, 0), ikm);
    return hmacSha256(salt, ikm);
}

// T(c) is HMAC(prk, T(c-1) | info | c) with c starting at 1, so each block needs the one before it
// and T(1) has no predecessor.
Bytes hkdfExpand(const Bytes& prk, const Bytes& info, std::uint64_t length) {
    // An empty PRK is a failed extract, never a key; above 255 blocks the
    // one-byte counter would wrap and repeat key stream.
    if (prk.empty() || length == 0 || length > HkdfMaxLength) return {};
    Bytes out;
    // The last block overshoots by at most 31 bytes, so this reserve keeps out from reallocating
    // and leaving unwiped key bytes in freed memory.
    out.reserve(static_cast<std::size_t>(length) + Sha256Size);
    Bytes block;  // T(c-1), then T(c)
    Bytes input;
    for (unsigned counter = 1; out.size() < length; ++counter) {
        input.assign(block.begin(), block.end());
        input.insert(input.end(), info.begin(), info.end());
        input.push_back(static_cast<std::uint8_t>(counter));
        Bytes next = hmacSha256(prk, input);
        // The old block is wiped before the move below gives up its storage.
        secureWipe(block.data(), block.size());
        if (next.size() != Sha256Size) {
            secureWipe(out.data(), out.size());
            return {};
        }
        block = std::move(next);
        out.insert(out.end(), block.begin(), block.end());
    }
    secureWipe(block.data(), block.size());
    secureWipe(input.data(), input.size());
    // Shrinking a vector does not clear its tail: for length 40, two blocks make 64 bytes, and the
    // 24 surplus ones are wiped first.
    secureWipe(out.data() + length, out.size() - static_cast<std::size_t>(length));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

Bytes deriveKey(const Bytes& ikm, const Bytes& salt, std::string_view info,
                std::uint64_t length) {
    Bytes prk = hkdfExtract(salt, ikm);
    if (prk.empty()) return {};
    Bytes out = hkdfExpand(prk, Bytes(info.begin(), info.end()), length);
    secureWipe(prk.data(), prk.size());
    return out;
}

// Differences are ORed together with no early exit, so the time taken does not show where the
// first mismatch lies.
bool constantTimeEqual(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

bool verifyTag(const Bytes& key, const Bytes& data, const Bytes& tag) {
    if (tag.size() != Sha256Size) return false;
    Bytes expected = hmacSha256(key, data);
    // A failed HMAC comes back empty, and the comparison below would read 32 bytes from it
    // regardless.
    if (expected.size() != Sha256Size) return false;
    return constantTimeEqual(expected.data(), tag.data(), Sha256Size);
}

}  // namespace orvix
