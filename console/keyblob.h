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

// The folders' blob paths in lookup order: the shared state directory (the
// user's application-data folder + "Tarvex", when known), the program's
// folder, the current folder.
std::vector<std::string> keyBlobCandidates(const std::string& sharedStateDir,
                                           const std::string& programDir,
                                           const std::string& currentDir);

// The first candidate that opens to a non-empty text, with that text; an
// empty text when none does. The blob key is derived once, and only when a
// candidate file exists.
std::string findKeyBlob(const std::vector<std::string>& candidates, const std::string& machineId,
                        std::string& foundPath);

}  // namespace orvix::console
