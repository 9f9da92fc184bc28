#include "console/keyblob.h"

#include <fstream>
#include <iterator>

#include "overlay/protocol/aead.h"
#include "overlay/protocol/crypto.h"
#include "overlay/protocol/deployment.h"

namespace orvix::console {
namespace {

constexpr unsigned char kMagic[4] = {'O', 'V', 'K', '1'};
constexpr std::uint8_t kKeyBlobVersion = 1;
constexpr int kKeyPBKDF2Iter = 100000;
constexpr std::size_t kNonceAt = 5;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kSealedAt = kNonceAt + kNonceSize;
constexpr std::size_t kTagSize = 16;

bool readWhole(const std::string& path, Bytes& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

Bytes keyBlobKey(const std::string& machineId) {
    const Bytes key(machineId.begin(), machineId.end());
    Bytes message;
    message.reserve(deploy::kKeyBlobSaltLabel.size() + 4);
    for (char c : deploy::kKeyBlobSaltLabel) message.push_back(static_cast<std::uint8_t>(c));
    for (std::uint8_t b : {0, 0, 0, 1}) message.push_back(b);  // block number 1
    Bytes u = hmacSha256(key, message);
    for (int k = 2; k <= kKeyPBKDF2Iter && !u.empty(); ++k) u = hmacSha256(key, u);
    return u;
}

std::string openKeyBlob(const Bytes& blob, const Bytes& blobKey) {
    if (blob.size() < kSealedAt + kTagSize || blobKey.empty()) return {};
    if (!std::equal(std::begin(kMagic), std::end(kMagic), blob.begin())) return {};
    if (blob[4] != kKeyBlobVersion) return {};
    const Bytes nonce(blob.begin() + kNonceAt, blob.begin() + kSealedAt);
    Bytes plain;
    if (!openAead(blobKey, nonce, nullptr, 0, blob.data() + kSealedAt, blob.size() - kSealedAt, plain)) {
        return {};
    }
    return std::string(plain.begin(), plain.end());
}

std::vector<BlobPlace> keyBlobCandidates(const std::string& sharedStateDir,
                                         const std::string& programDir,
                                         const std::string& currentDir) {
    std::vector<BlobPlace> out;
    if (!sharedStateDir.empty()) out.push_back({joinPath(sharedStateDir, kKeyBlobName), false});
    out.push_back({joinPath(programDir, kKeyBlobName), false});
    out.push_back({joinPath(currentDir, kKeyBlobName), true});
    return out;
}

std::string findKeyBlob(const std::vector<BlobPlace>& candidates, const std::string& machineId,
                        std::string& foundPath) {
    Bytes blobKey;
    bool derived = false;
    for (const BlobPlace& place : candidates) {
        const std::string& path = place.path;
        if (place.guarded && !privateToUser(path)) continue;
        Bytes blob;
        if (!readWhole(path, blob)) continue;
        if (!derived) {
            blobKey = keyBlobKey(machineId);
            derived = true;
        }
        std::string text = openKeyBlob(blob, blobKey);
        if (!text.empty()) {
            foundPath = path;
            return text;
        }
    }
    return {};
}

}  // namespace orvix::console
