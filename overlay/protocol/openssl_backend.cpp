// The one place where the crypto layer reaches OpenSSL's libcrypto: digests,
// HMAC, Ed25519 signature checks, the system generator, the AES-256-GCM
// context and key wiping.
#include <algorithm>
#include <climits>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "overlay/protocol/crypto.h"
#include "overlay/protocol/gcm_cipher.h"

namespace orvix {

namespace {

// Both hash functions go through this one-shot helper. An empty result signals failure and cannot
// be mistaken for a digest, because a successful one has exactly size bytes, even for an empty
// message.
Bytes digest(const EVP_MD* md, std::size_t size, const std::uint8_t* data,
             std::uint64_t length) {
    // Null is accepted only together with length 0, which means the empty message; OpenSSL is then
    // given the address of a dummy byte that it does not read.
    if (data == nullptr && length != 0) return {};
    static const std::uint8_t kNothing = 0;
    Bytes out(size);
    unsigned int written = 0;
    if (EVP_Digest(data != nullptr ? data : &kNothing, static_cast<std::size_t>(length),
                   out.data(), &written, md, nullptr) != 1 ||
        written != size) {
        return {};
    }
    return out;
}

}  // namespace

Bytes sha256(const std::uint8_t* data, std::uint64_t length) {
    return digest(EVP_sha256(), Sha256Size, data, length);
}

Bytes sha1(const std::uint8_t* data, std::uint64_t length) {
    return digest(EVP_sha1(), Sha1Size, data, length);
}

// An empty result means either that n was 0 or that the generator failed, so a caller that needs n
// bytes should check the size it got back.
Bytes randomBytes(std::uint64_t n) {
    if (n == 0) return {};
    Bytes out(static_cast<std::size_t>(n));
    std::size_t done = 0;
    while (done < out.size()) {
        // RAND_bytes takes its count as an int, so large requests are split. For example,
        // 5000000000 bytes are drawn as 2147483647, 2147483647 and then 705032706.
        std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
        if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
            // Earlier chunks may already hold random output when a later one fails, so the whole
            // buffer is wiped before it is released.
            secureWipe(out.data(), out.size());
            return {};
        }
        done += chunk;
    }
    return out;
}

Bytes hmacSha256(const Bytes& key, const std::uint8_t* data, std::uint64_t length) {
    // The key limit exists because HMAC takes the key length as an int, and a larger size would
    // change value in the cast below.
    if ((data == nullptr && length != 0) || key.size() > INT_MAX) return {};
    // OpenSSL treats a null key as "keep the previous key"; an empty key must
    // still be a key, so hand it a valid pointer with length 0.
    static const std::uint8_t kNothing = 0;
    Bytes out(Sha256Size);
    unsigned int written = 0;
    if (HMAC(EVP_sha256(), key.empty() ? &kNothing : key.data(), static_cast<int>(key.size()),
             data != nullptr ? data : &kNothing, static_cast<std::size_t>(length), out.data(),
             &written) == nullptr ||
        written != Sha256Size) {
        return {};
    }
    return out;
}

// The first link is the HMAC of the message and each later link is the HMAC of the link before it,
// all under the same key; only the last is returned. With links = 3 the result is HMAC(key,
// HMAC(key, HMAC(key, message))). A count below 1 or any OpenSSL failure gives an empty result.
Bytes hmacSha256Chain(const Bytes& key, const Bytes& message, int links) {
    if (links < 1 || key.size() > INT_MAX) return {};
    // One context keyed once: each link starts again from the keyed state,
    // with no allocation, where the one-shot call fetches the algorithm and
    // makes a context for every link.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    // The context keeps its own reference to the algorithm, so this one can be dropped at once,
    // also when creating the context failed.
    EVP_MAC_free(mac);
    if (ctx == nullptr) return {};
    // The parameter constructor takes a non-const char pointer and stores it without copying, so
    // the name is a local array that must live until EVP_MAC_init has run.
    char sha256Name[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha256Name, 0), OSSL_PARAM_construct_end()};
    static const std::uint8_t kNothing = 0;
    Bytes link(Sha256Size);
    bool ok = EVP_MAC_init(ctx, key.empty() ? &kNothing : key.data(), key.size(), params) == 1;
    const std::uint8_t* in = message.empty() ? &kNothing : message.data();
    std::size_t inLength = message.size();
    for (int k = 1; ok && k <= links; ++k) {
        std::size_t written = 0;
        // The first link uses the context as just keyed above. Later links call init with a null
        // key and no parameters, which restarts the computation while keeping key and digest.
        ok = (k == 1 || EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1) &&
             EVP_MAC_update(ctx, in, inLength) == 1 &&
             EVP_MAC_final(ctx, link.data(), &written, link.size()) == 1 && written == Sha256Size;
        in = link.data();
        // From the second link on, input and output share one buffer. That works because the
        // update has taken in the old link before the final call overwrites it.
        inLength = link.size();
    }
    EVP_MAC_CTX_free(ctx);
    if (!ok) {
        secureWipe(link.data(), link.size());
        return {};
    }
    return link;
}

// False covers wrong sizes and OpenSSL failures as well as a signature that does not match, so a
// caller cannot tell these cases apart.
bool verifyEd25519(const Bytes& publicKey, const std::uint8_t* data, std::uint64_t length,
                   const Bytes& signature) {
    if (publicKey.size() != Ed25519PublicKeySize || signature.size() != Ed25519SignatureSize ||
        (data == nullptr && length != 0)) {
        return false;
    }
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(),
                                                publicKey.size());
    if (key == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    static const std::uint8_t kNothing = 0;
    // Ed25519 is one-shot: no digest is named and the message goes in whole.
    const bool ok = ctx != nullptr &&
                    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(),
                                     data != nullptr ? data : &kNothing,
                                     static_cast<std::size_t>(length)) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// OPENSSL_cleanse is used because a compiler may remove a plain memset on a buffer that is not
// read again.
void secureWipe(void* p, std::size_t n) {
    if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

GcmCipher::~GcmCipher() { reset(); }

// The source is left with a null context, so its destructor frees nothing and its seal and open
// return false until setKey is called on it.
GcmCipher::GcmCipher(GcmCipher&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

GcmCipher& GcmCipher::operator=(GcmCipher&& other) noexcept {
    // Without this test a self-move would free the context and lose the key.
    if (this != &other) {
        reset();
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

void GcmCipher::reset() {
    // Freeing the context cleanses the key schedule it holds.
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
}

// The old key is dropped before anything can fail, so after a false return the cipher has no key
// at all, rather than still sealing under the previous one.
bool GcmCipher::setKey(const std::uint8_t* key) {
    reset();
    if (key == nullptr) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    // The direction given here is only a starting value, as start() sets it again for each
    // message. The nonce length is checked because nonces later arrive as bare pointers, and
    // OpenSSL reads as many bytes as the context expects.
    if (EVP_CipherInit_ex2(ctx, EVP_aes_256_gcm(), key, nullptr, 1, nullptr) != 1 ||
        EVP_CIPHER_CTX_get_iv_length(ctx) != static_cast<int>(GCMNonceSize)) {
        EVP_CIPHER_CTX_free(ctx);
        return false;
    }
    ctx_ = ctx;
    return true;
}

// Common first half of seal and open: it loads the nonce, feeds the additional data and then the
// text. Additional data must come before the text in GCM, and a null output pointer is how OpenSSL
// recognises it.
bool GcmCipher::start(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aadLen,
                      const std::uint8_t* in, std::size_t length, std::uint8_t* out, int encrypt,
                      int& written) {
    written = 0;
    if (ctx_ == nullptr || length > INT_MAX || aadLen > INT_MAX) return false;
    // A null key keeps the schedule set once; only the nonce changes.
    if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, encrypt, nullptr) != 1) return false;
    int n = 0;
    if (aadLen != 0 && EVP_CipherUpdate(ctx_, nullptr, &n, aad, static_cast<int>(aadLen)) != 1)
        return false;
    // An empty text skips the update, leaving written at 0, so the tag then covers only the
    // additional data.
    return length == 0 || EVP_CipherUpdate(ctx_, out, &written, in, static_cast<int>(length)) == 1;
}

bool GcmCipher::finish(std::uint8_t* out, std::size_t length, int written) {
    int tail = 0;
    // When decrypting, this is the call that compares the tag, so a false here is how open()
    // learns that the message was altered.
    if (EVP_CipherFinal_ex(ctx_, out + written, &tail) != 1) return false;
    return static_cast<std::size_t>(written) + static_cast<std::size_t>(tail) == length;
}

bool GcmCipher::seal(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aadLen,
                     const std::uint8_t* in, std::size_t length, std::uint8_t* out,
                     std::uint8_t* tag) {
    int written = 0;
    // The tag can be fetched only after finish() has completed the computation, so the order of
    // this chain matters.
    return start(nonce, aad, aadLen, in, length, out, 1, written) &&
           finish(out, length, written) &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(GcmTagSize), tag) == 1;
}

// Plaintext is written to out before the tag has been compared, so the caller may use those bytes
// only when the result is true. The expected tag must be set before finish(), which does the
// comparison.
bool GcmCipher::open(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aadLen,
                     const std::uint8_t* in, std::size_t length, const std::uint8_t* tag,
                     std::uint8_t* out) {
    int written = 0;
    // OpenSSL only reads the expected tag; the cast drops const for its API.
    return start(nonce, aad, aadLen, in, length, out, 0, written) &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(GcmTagSize),
                               const_cast<std::uint8_t*>(tag)) == 1 &&
           finish(out, length, written);
}

}  // namespace orvix
