/*
 * Frames and encrypts a secret into a blob, opens it again, and stores it in a file. The caller
 * derives the key with keyBlobMachineId and keyBlobKey and passes it in; nothing is kept between
 * calls. writeKeyBlobFile seals, replaces the file and checks the result through readKeyBlobFile,
 * the path a reader takes. Sealing and opening report failure as an empty value, so callers must
 * test for that.
 */
#include "station/board/keyblob.h"

#include <algorithm>
#include <iterator>

#include "overlay/client/config.h"
#include "overlay/client/file_io.h"
#include "overlay/client/hardware_sources.h"
#include "overlay/protocol/aead.h"
#include "overlay/protocol/crypto.h"
#include "overlay/protocol/deployment.h"

namespace orvix {
namespace {

// "/a/b/x" gives "/a/b", "/x" gives "/", and a bare "x" gives an empty string.
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

std::string keyBlobMachineId() {
    // The order of the two sources is part of the key: changing it on a machine that has both
    // makes its existing blobs unopenable.
    std::string id = machineId();
    return id.empty() ? readHostName() : id;
}

Bytes keyBlobKey(const std::string& machineId) {
    const Bytes key(machineId.begin(), machineId.end());
    Bytes message;
    message.reserve(deploy::kKeyBlobSaltLabel.size() + 4);
    for (char c : deploy::kKeyBlobSaltLabel) message.push_back(static_cast<std::uint8_t>(c));
    // Four bytes, most significant first, as PBKDF2 appends its block index to the salt.
    for (std::uint8_t b : {0, 0, 0, 1}) message.push_back(b);  // block number 1
    // Unlike PBKDF2 the links are not XORed together: the last one is the key.
    return hmacSha256Chain(key, message, kKeyPBKDF2Iter);
}

Bytes sealKeyBlob(const std::string& secret, const Bytes& blobKey, const Bytes& nonce) {
    if (blobKey.size() != 32 || nonce.size() != kKeyBlobNonceSize) return {};
    const Bytes sealed = sealAead(blobKey, nonce, nullptr, 0,
                                  reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
    // The sealed part is the ciphertext followed by the tag: a 10-byte secret gives 26 bytes, and
    // 43 with the 17 bytes of framing before it. Any other size counts as a failed seal.
    if (sealed.size() != secret.size() + kKeyBlobTagSize) return {};
    Bytes blob(std::begin(kKeyBlobMagic), std::end(kKeyBlobMagic));
    blob.push_back(kKeyBlobVersion);
    blob.insert(blob.end(), nonce.begin(), nonce.end());
    blob.insert(blob.end(), sealed.begin(), sealed.end());
    return blob;
}

std::string openKeyBlob(const Bytes& blob, const Bytes& blobKey) {
    // The smallest blob is 17 + 16 = 33 bytes, an empty secret. This test must come first, since
    // the lines below read at fixed offsets.
    if (blob.size() < kKeyBlobSealedAt + kKeyBlobTagSize || blobKey.empty()) return {};
    if (!std::equal(std::begin(kKeyBlobMagic), std::end(kKeyBlobMagic), blob.begin())) return {};
    if (blob[4] != kKeyBlobVersion) return {};
    const Bytes nonce(blob.begin() + kKeyBlobNonceAt, blob.begin() + kKeyBlobSealedAt);
    Bytes plain;
    if (!openAead(blobKey, nonce, nullptr, 0, blob.data() + kKeyBlobSealedAt,
                  blob.size() - kKeyBlobSealedAt, plain)) {
        return {};
    }
    std::string text(plain.begin(), plain.end());
    // Clears the working copy only; the returned string still holds the secret and is the caller's
    // to look after.
    secureWipe(plain.data(), plain.size());
    return text;
}

std::string readKeyBlobFile(const std::string& path, const Bytes& blobKey) {
    Bytes blob;
    if (!readFile(path, blob)) return {};
    return openKeyBlob(blob, blobKey);
}

std::string keyFilePassedOver(const std::string& path, const std::string& reason) {
    return "файл ключа не прочитан: " + path + " — " + reason;
}

bool writeKeyBlobFile(const std::string& path, const std::string& secret, const Bytes& blobKey,
                      const Bytes& nonce, std::string& error) {
    // Tested ahead of sealKeyBlob, which would also reject the nonce but only with an empty
    // result, hiding the cause.
    if (nonce.size() != kKeyBlobNonceSize) {
        error = "the system's random source gave no nonce";
        return false;
    }
    const Bytes blob = sealKeyBlob(secret, blobKey, nonce);
    if (blob.empty()) {
        error = "sealing the key blob failed";
        return false;
    }
    std::string systemError;
    if (!ensureDir(folderOf(path), &systemError)) {
        error = "cannot create the key blob's folder: " + systemError;
        return false;
    }
    if (replaceFile(path, blob, &systemError) != ReplaceResult::Ok) {
        error = "cannot write the key blob: " + systemError;
        return false;
    }
    // The old content has already been replaced by now, so a failure here does not bring it back.
    if (readKeyBlobFile(path, blobKey) != secret) {
        error = "the key blob written to " + path + " does not read back";
        return false;
    }
    return true;
}

}  // namespace orvix
