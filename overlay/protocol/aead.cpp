/*
 * Seals and opens one message per call, checking sizes first and keying a GcmCipher that lives
 * only for that call, so no state is shared and the sealed form is one buffer of ciphertext then
 * tag.
 */
#include "overlay/protocol/aead.h"

#include "overlay/protocol/crypto.h"
#include "overlay/protocol/gcm_cipher.h"

namespace orvix {

Bytes sealAead(const Bytes& key, const Bytes& nonce, const std::uint8_t* aad,
               std::size_t aadLen, const std::uint8_t* plaintext, std::size_t length) {
    if (key.size() != GcmKeySize || nonce.size() != GCMNonceSize) return {};
    if ((plaintext == nullptr && length != 0) || (aad == nullptr && aadLen != 0)) return {};
    GcmCipher cipher;
    if (!cipher.setKey(key.data())) return {};
    // An empty plaintext still yields the 16 tag bytes, so an empty result can only mean failure.
    Bytes out(length + GcmTagSize);
    if (!cipher.seal(nonce.data(), aad, aadLen, plaintext, length, out.data(),
                     out.data() + length)) {
        return {};
    }
    return out;
}

bool openAead(const Bytes& key, const Bytes& nonce, const std::uint8_t* aad, std::size_t aadLen,
              const std::uint8_t* input, std::size_t n, Bytes& plaintext) {
    if (n < GcmTagSize || input == nullptr) return false;
    if (key.size() != GcmKeySize || nonce.size() != GCMNonceSize) return false;
    if (aad == nullptr && aadLen != 0) return false;
    GcmCipher cipher;
    if (!cipher.setKey(key.data())) return false;
    const std::size_t length = n - GcmTagSize;
    plaintext.resize(length);
    if (!cipher.open(nonce.data(), aad, aadLen, input, length, input + length,
                     plaintext.data())) {
        // Decryption writes its output before the tag is checked, so the unauthenticated bytes are
        // wiped and dropped.
        secureWipe(plaintext.data(), plaintext.size());
        plaintext.clear();
        return false;
    }
    return true;
}

}  // namespace orvix
