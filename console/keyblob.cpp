/*
 * Builds the ordered list of places for a sealed key blob and walks it until one opens.
 * keyBlobCandidates decides the order and which places are guarded, and findKeyBlob obeys both
 * without knowing the folders. The caller's order is thus the priority.
 */
#include "console/keyblob.h"

#include "overlay/client/file_io.h"
#include "overlay/client/own_file.h"

namespace orvix::console {
namespace {

// "/a" and "/a/" both give "/a/name", and an empty folder gives the bare name.
std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

std::vector<BlobPlace> keyBlobCandidates(const std::string& sharedStateDir,
                                         const std::string& programDir,
                                         const std::string& currentDir) {
    std::vector<BlobPlace> out;
    // An empty folder must be left out: joined, it would become a bare name in the current
    // directory, and this entry is unguarded.
    if (!sharedStateDir.empty()) out.push_back({joinPath(sharedStateDir, kKeyBlobName), false});
    out.push_back({joinPath(programDir, kKeyBlobName), true});
    out.push_back({joinPath(currentDir, kKeyBlobName), true});
    return out;
}

std::string findKeyBlob(const std::vector<BlobPlace>& candidates, const std::string& machineId,
                        std::string& foundPath, std::vector<std::string>* passedOver) {
    Bytes blobKey;
    bool derived = false;
    for (const BlobPlace& place : candidates) {
        const std::string& path = place.path;
        if (place.guarded) {
            std::string reason;
            const OwnFile own = checkOwnFile(path, &reason);
            // A missing file is the normal case and leaves no warning, unlike a foreign one.
            if (own == OwnFile::Missing) continue;
            if (own == OwnFile::Foreign) {
                if (passedOver) passedOver->push_back(keyFilePassedOver(path, reason));
                continue;
            }
        }
        Bytes blob;
        if (!readFile(path, blob)) continue;
        // The key depends only on the machine id, so one derivation serves every later candidate.
        if (!derived) {
            blobKey = keyBlobKey(machineId);
            derived = true;
        }
        std::string text = openKeyBlob(blob, blobKey);
        // A blob that does not open gives empty text and the next place is tried. foundPath is
        // written only on success.
        if (!text.empty()) {
            foundPath = path;
            return text;
        }
    }
    return {};
}

}  // namespace orvix::console
