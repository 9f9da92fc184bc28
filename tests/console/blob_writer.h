// The tests' own writer of key blobs, built straight on OpenSSL so that it
// checks the console's reader and its key derivation from the outside:
// "OVK1", version 1, a 12-byte nonce, AES-256-GCM ciphertext and tag,
// under the HMAC-SHA256 chain over the machine id.
#pragma once

#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <fstream>
#include <string>

#include "overlay/protocol/bytes.h"
#include "overlay/protocol/deployment.h"

namespace orvix::console::testing {

inline Bytes testBlobKey(const std::string& machineId) {
    std::string msg(deploy::kKeyBlobSaltLabel);
    msg += std::string("\0\0\0\1", 4);
    // One keyed context copied for each link (the one-shot HMAC makes a
    // context per call: seconds for a hundred thousand under a sanitizer).
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* keyed = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_init(keyed, reinterpret_cast<const unsigned char*>(machineId.data()), machineId.size(), params);
    unsigned char u[32];
    const auto next = [&](const unsigned char* in, std::size_t n) {
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyed);
        std::size_t len = 0;
        EVP_MAC_update(ctx, in, n);
        EVP_MAC_final(ctx, u, &len, sizeof u);
        EVP_MAC_CTX_free(ctx);
    };
    next(reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    for (int k = 2; k <= 100000; ++k) next(u, sizeof u);
    EVP_MAC_CTX_free(keyed);
    EVP_MAC_free(mac);
    return Bytes(u, u + 32);
}

inline Bytes testBlob(const std::string& secret, const Bytes& key) {
    Bytes out = {'O', 'V', 'K', '1', 1};
    unsigned char nonce[12];
    RAND_bytes(nonce, sizeof nonce);
    out.insert(out.end(), nonce, nonce + 12);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
    Bytes sealed(secret.size() + 16);
    int n = 0;
    EVP_EncryptUpdate(ctx, sealed.data(), &n, reinterpret_cast<const unsigned char*>(secret.data()),
                      static_cast<int>(secret.size()));
    int fin = 0;
    EVP_EncryptFinal_ex(ctx, sealed.data() + n, &fin);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + secret.size());
    EVP_CIPHER_CTX_free(ctx);
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

inline void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void writeFile(const std::string& path, const std::string& text) {
    writeFile(path, Bytes(text.begin(), text.end()));
}

}  // namespace orvix::console::testing
