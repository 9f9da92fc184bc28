#include "console/key_lookup.h"

#include <fstream>
#include <iterator>

#include "console/keyblob.h"
#include "console/text.h"

namespace orvix::console {

FoundKey lookupKey(const KeyPlaces& places) {
    FoundKey found;
    found.key = trimSpace(places.keyFlag);
    if (!found.key.empty()) return found;
    std::string path = places.keyfileFlag;
    if (path.empty()) {
        path = places.programDir.empty() ? kKeyFileName : places.programDir + "/" + kKeyFileName;
    }
    if (std::ifstream in(path, std::ios::binary); in) {
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.bad()) found.key = trimSpace(text);
        if (!found.key.empty()) return found;
    }
    std::string blobPath;
    found.key = trimSpace(findKeyBlob(places.blobCandidates, places.machineId, blobPath));
    if (!found.key.empty()) found.blobPath = blobPath;
    return found;
}

}  // namespace orvix::console
