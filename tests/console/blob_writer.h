// The tests' own writer of key blobs, built straight on OpenSSL so that it
// checks the console's reader and its key derivation from the outside:
// "OVK1", version 1, a 12-byte nonce, AES-256-GCM ciphertext and tag,
// under the HMAC-SHA256 chain over the machine id.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fstream>
#include <string>

#include "overlay/protocol/bytes.h"
#include "overlay/protocol/deployment.h"

namespace orvix::console::testing {

inline Bytes testBlobKey(const std::string& machineId) {
    std::string msg(deploy::kKeyBlobSaltLabel);
    msg += std::string("\0\0\0\1", 4);
    unsigned char u[32];
    unsigned int len = 32;
    HMAC(EVP_sha256(), machineId.data(), static_cast<int>(machineId.size()),
         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), u, &len);
    for (int k = 2; k <= 100000; ++k) {
        unsigned char next[32];
        HMAC(EVP_sha256(), machineId.data(), static_cast<int>(machineId.size()), u, 32, next, &len);
        std::copy(next, next + 32, u);
    }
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
