// The sealed key blob that the ground station writes ("OVK1", version 1,
// a 12-byte nonce, AES-256-GCM of the key text with its tag) and the blob
// key both programs derive from the machine id.
#pragma once

#include <string>
#include <vector>

#include "overlay/protocol/bytes.h"
#include "station/link/keyblob.h"

namespace orvix::console {

// The blob's file name in each folder it is looked for in.
inline constexpr const char* kKeyBlobName = "activation.keybin";

// The blob's key and reader are the ground station's own (one code for
// both programs).
using orvix::keyBlobKey;
using orvix::openKeyBlob;

// One place a blob is looked for. A guarded place is taken only when its
// file is private to this user (privateToUser): the current folder may be
// anyone's, and a blob planted there would choose the network.
struct BlobPlace {
    std::string path;
    bool guarded = false;
    bool operator==(const BlobPlace&) const = default;
};

// The folders' blob places in lookup order: the shared state directory
// (the user's application-data folder + "Tarvex", when known), the
// program's folder, the current folder (guarded).
std::vector<BlobPlace> keyBlobCandidates(const std::string& sharedStateDir,
                                         const std::string& programDir,
                                         const std::string& currentDir);

// The first candidate that opens to a non-empty text, with that text; an
// empty text when none does. A guarded candidate that is not private to
// this user is passed over. The blob key is derived once, and only when a
// candidate file exists.
std::string findKeyBlob(const std::vector<BlobPlace>& candidates, const std::string& machineId,
                        std::string& foundPath);

// True when the path is a regular file of this user that no one else can
// write, in a folder of this user (or of root) that no one else can write.
bool privateToUser(const std::string& path);

}  // namespace orvix::console
