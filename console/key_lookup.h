// Where the console's network key comes from: the -key flag, else the key
// file, else a key blob of the ground station. Key files are read only when
// they are the user's own; a file the user names with -keyfile is the
// user's choice and is read all the same, with a warning.
#pragma once

#include <string>
#include <vector>

#include "console/keyblob.h"

namespace orvix::console {

inline constexpr const char* kKeyFileName = "orvssh.key";

struct KeyPlaces {
    std::string keyFlag;                    // -key as given
    std::string keyfileFlag;                // -keyfile as given
    std::string programDir;                 // where orvssh.key is looked for by default
    std::vector<BlobPlace> blobCandidates;
    std::string machineId;                  // the blob key's source
};

struct FoundKey {
    std::string key;       // trimmed; empty when no source gave one
    std::string blobPath;  // the blob it came from; empty for the flag and the file
    // Warnings for the log: the key files passed over as not the user's
    // own, and a -keyfile read although it is not, each with why.
    std::vector<std::string> warnings;
};

// The first non-empty of: the trimmed flag, the trimmed contents of the key
// file (a file that cannot be read is passed over, and so is orvssh.key
// beside the program when it is not the user's own), the trimmed text of
// the first blob that opens.
FoundKey lookupKey(const KeyPlaces& places);

}  // namespace orvix::console
