// The sealed key blob that the ground station writes ("OVK1", version 1,
// a 12-byte nonce, AES-256-GCM of the key text with its tag) and the blob
// key both programs derive from the machine id.
#pragma once

#include <string>
#include <vector>

#include "overlay/protocol/bytes.h"
#include "station/board/keyblob.h"

namespace orvix::console {

// The blob's file name in each folder it is looked for in.
inline constexpr const char* kKeyBlobName = "activation.keybin";

// The blob's key and reader are the ground station's own (one code for
// both programs).
using orvix::keyBlobKey;
using orvix::keyFilePassedOver;
using orvix::openKeyBlob;

// One place a blob is looked for. A guarded place is taken only when its
// file is the user's own (checkOwnFile): the program's and the current
// folder may be anyone's, and a blob planted there would choose the
// network. The state directory is the user's own, made 0700.
struct BlobPlace {
    std::string path;
    bool guarded = false;
    bool operator==(const BlobPlace&) const = default;
};

// The folders' blob places in lookup order: the shared state directory
// (the user's application-data folder + "Tarvex", when known), the
// program's folder (guarded), the current folder (guarded).
std::vector<BlobPlace> keyBlobCandidates(const std::string& sharedStateDir,
                                         const std::string& programDir,
                                         const std::string& currentDir);

// The first candidate that opens to a non-empty text, with that text; an
// empty text when none does. A guarded candidate that is there but not the
// user's own is passed over, with a line for the log in passedOver (when
// given) that names it and says why. The blob key is derived once, and
// only when a candidate file exists.
std::string findKeyBlob(const std::vector<BlobPlace>& candidates, const std::string& machineId,
                        std::string& foundPath, std::vector<std::string>* passedOver = nullptr);

}  // namespace orvix::console
