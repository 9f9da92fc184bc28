// The ground station's sealed key blob (activation.keybin) as the console
// tool and the station's secret store read it (one reader for both). The
// first input byte chooses whether the rest is the blob itself (bit 1
// clear) or the key text that a correctly sealed blob holds (bit 1 set: the
// target seals it, with the nonce taken from the input; bit 2 set as well:
// the station's writer also stores it in a file, which is read back).
//
// What must hold: no blob that was not sealed under the machine's blob
// key opens to a text; the station's writer seals exactly the layout the
// console expects; and every correctly sealed blob, in memory or in its
// file, opens to exactly the text sealed in it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "console/keyblob.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/scratch_dir.h"
#include "overlay/protocol/aead.h"
#include "overlay/protocol/bytes.h"

namespace {

using namespace orvix;

// The derivation costs 100000 HMAC steps; the reader takes the key as given.
const Bytes& blobKey() {
    static const Bytes key = console::keyBlobKey("0123456789abcdef0123456789abcdef");
    return key;
}

}  // namespace

// Derived here, where no input's time limit runs: under the sanitizers on a
// loaded machine the derivation alone can outlast one.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    blobKey();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    FUZZ_CHECK(blobKey().size() == 32);
    const Bytes rest(data + 1, data + size);
    if (!(data[0] & 2)) {
        FUZZ_CHECK(console::openKeyBlob(rest, blobKey()).empty());
        return 0;
    }
    Bytes nonce(12, 0);
    for (std::size_t i = 0; i < nonce.size() && i < rest.size(); ++i) nonce[i] = rest[i];
    const Bytes text(
        rest.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(rest.size(), 12)),
        rest.end());
    const Bytes sealed = sealAead(blobKey(), nonce, nullptr, 0, text.data(), text.size());
    FUZZ_CHECK(sealed.size() == text.size() + 16);
    Bytes blob = {'O', 'V', 'K', '1', 1};
    blob.insert(blob.end(), nonce.begin(), nonce.end());
    blob.insert(blob.end(), sealed.begin(), sealed.end());
    const std::string secret(text.begin(), text.end());
    FUZZ_CHECK(console::openKeyBlob(blob, blobKey()) == secret);
    FUZZ_CHECK(sealKeyBlob(secret, blobKey(), nonce) == blob);
    if (data[0] & 4) {
        const std::string path = orvix::fuzz::scratchDir() + "/state/activation.keybin";
        std::string error;
        FUZZ_CHECK(writeKeyBlobFile(path, secret, blobKey(), nonce, error));
        FUZZ_CHECK(error.empty());
        FUZZ_CHECK(readKeyBlobFile(path, blobKey()) == secret);
    }
    return 0;
}
