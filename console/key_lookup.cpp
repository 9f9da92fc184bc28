/*
 * Tries the key sources in turn and returns at the first one that leaves non-empty text after
 * trimming. The blob search, which needs the machine id, therefore runs only when both the flag
 * and the key file gave nothing. Warnings gather in the same result whichever source wins.
 */
#include "console/key_lookup.h"

#include <fstream>
#include <iterator>

#include "console/keyblob.h"
#include "console/text.h"
#include "overlay/client/own_file.h"

namespace orvix::console {

FoundKey lookupKey(const KeyPlaces& places) {
    FoundKey found;
    found.key = trimSpace(places.keyFlag);
    if (!found.key.empty()) return found;
    const bool named = !places.keyfileFlag.empty();
    // Without a program folder the bare file name is used, which resolves against the current
    // directory.
    const std::string path = named                         ? places.keyfileFlag
                             : places.programDir.empty() ? kKeyFileName
                                                         : places.programDir + "/" + kKeyFileName;
    std::string reason;
    const bool foreign = checkOwnFile(path, &reason) == OwnFile::Foreign;
    if (foreign && !named) {
        found.warnings.push_back(keyFilePassedOver(path, reason));
    } else if (std::ifstream in(path, std::ios::binary); in) {
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // After a read error the partial text is dropped and the search goes on to the blobs.
        if (!in.bad()) found.key = trimSpace(text);
        if (!found.key.empty()) {
            if (foreign)
                found.warnings.push_back("файл ключа из -keyfile не защищён, но прочитан: " + path + " — " + reason);
            return found;
        }
    }
    std::string blobPath;
    found.key = trimSpace(findKeyBlob(places.blobCandidates, places.machineId, blobPath, &found.warnings));
    // findKeyBlob may name a blob that holds only white space. Its path is not passed on, because
    // the trimmed key is empty.
    if (!found.key.empty()) found.blobPath = blobPath;
    return found;
}

}  // namespace orvix::console
