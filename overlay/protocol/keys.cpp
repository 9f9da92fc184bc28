/*
 * Derives a 32-bit id and two long-term keys from a password, and two directional keys from a root
 * and two salts. The id comes first, because its decimal text is part of the long-term keys' salt.
 * Distinct suffixes keep keys from the same secret apart. Both key functions return a complete
 * pair of 32-byte keys, or wipe what they have and throw.
 */
#include "overlay/protocol/keys.h"

#include <stdexcept>
#include <string>

#include "overlay/protocol/crypto.h"
#include "overlay/protocol/deployment.h"

namespace orvix {

namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The wipe must precede clear(), which drops the size to zero without erasing the buffer.
void wipe(Bytes& b) {
    secureWipe(b.data(), b.size());
    b.clear();
}

}  // namespace

std::uint32_t deriveNetworkId(std::string_view password) {
    Bytes input = bytesOf(deploy::kNetworkIdLabel);
    input.insert(input.end(), password.begin(), password.end());
    const Bytes d = sha256(input.data(), input.size());
    if (d.size() != Sha256Size) return 0;
    // Digest bytes 12 34 56 78 (hex) give 0x12345678.
    const std::uint32_t id = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) |
                             (std::uint32_t{d[2]} << 8) | std::uint32_t{d[3]};
    // Four leading zero bytes become id 1, keeping 0 free as the failure value.
    return id == 0 ? 1 : id;
}

Keys deriveNetworkKeys(std::string_view password, std::uint32_t networkId) {
    const std::string saltText =
        std::string(deploy::kNetworkKeysSaltLabel) + std::to_string(networkId);
    Bytes prk = hkdfExtract(bytesOf(saltText), bytesOf(password));
    const std::string prefix(deploy::kNetworkKeysInfoPrefix);
    Keys keys;
    // An empty prk leaves both keys empty, so the size check below throws.
    if (!prk.empty()) {
        keys.EncKey = hkdfExpand(prk, bytesOf(prefix + "|enc"), 32);
        keys.MacKey = hkdfExpand(prk, bytesOf(prefix + "|mac"), 32);
    }
    wipe(prk);
    if (keys.EncKey.size() != 32 || keys.MacKey.size() != 32) {
        wipe(keys.EncKey);
        wipe(keys.MacKey);
        throw std::runtime_error("orvix: key derivation failed");
    }
    return keys;
}

SessionKeys deriveSessionKeys(const Bytes& root, const Bytes& initiatorSalt,
                              const Bytes& responderSalt, std::string_view initiator,
                              std::string_view responder, std::string_view label) {
    // The order follows the roles, not "mine, then theirs"; swapped salts would give the two ends
    // different keys.
    Bytes salt = initiatorSalt;
    salt.insert(salt.end(), responderSalt.begin(), responderSalt.end());
    std::string t(label);
    t += '|';
    t += initiator;
    t += '|';
    t += responder;
    SessionKeys keys;
    keys.i2r = deriveKey(root, salt, t + "|i2r", 32);
    keys.r2i = deriveKey(root, salt, t + "|r2i", 32);
    if (keys.i2r.size() != 32 || keys.r2i.size() != 32) {
        wipe(keys.i2r);
        wipe(keys.r2i);
        throw std::runtime_error("orvix: session key derivation failed");
    }
    return keys;
}

}  // namespace orvix
