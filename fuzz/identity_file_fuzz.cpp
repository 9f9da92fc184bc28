// The sealed identity.key file as the engine's start finds it in the state
// directory. The first input byte chooses the reading program (bit 0: the
// console tool) and whether the rest is the file itself (bit 1 clear) or
// the plaintext of a correctly sealed file (bit 1 set: the target seals it
// under the machine's file key), so that the checks behind the
// authentication are reached too.
//
// What must hold: whatever the file holds, the call ends with a valid pair
// that is stored, which the next call returns unchanged without writing;
// a correctly sealed valid pair is kept as it was.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/scratch_dir.h"
#include "overlay/client/client_program.h"
#include "overlay/client/config.h"
#include "overlay/client/sealed_file.h"
#include "overlay/protocol/bytes.h"
#include "overlay/protocol/x25519.h"

namespace {

using namespace orvix;
using KeyBytes = std::array<std::uint8_t, 32>;

bool allZero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    const bool console = mode & 1;
    const bool sealedHere = mode & 2;
    setClientProgram(console ? ClientProgram::Console : ClientProgram::Station);
    const Bytes rest(data + 1, data + size);

    Config cfg;
    cfg.StateDir = orvix::fuzz::scratchDir() + "/state";
    std::filesystem::create_directories(cfg.StateDir);
    const std::string path = cfg.identityPath();
    const std::string fingerprint = machineFingerprint();

    Bytes content = rest;
    if (sealedHere) {
        content.clear();
        FUZZ_CHECK(sealStateFile(deviceFileKey(fingerprint), kIdentityHeader, rest, content));
    }
    orvix::fuzz::putFile(path, content.data(), content.size());

    KeyBytes priv{}, pub{};
    std::string error;
    const bool ok = cfg.loadOrCreateIdentity(priv, pub, error);
    if (console && fingerprint.empty()) {
        FUZZ_CHECK(!ok && !error.empty());
        return 0;
    }
    FUZZ_CHECK(ok && error.empty());
    FUZZ_CHECK(!allZero(priv.data(), priv.size()));
    X25519Key pair;
    FUZZ_CHECK(x25519FromPair(priv, pub, pair));

    const Bytes stored = orvix::fuzz::fileBytes(path);
    KeyBytes priv2{}, pub2{};
    FUZZ_CHECK(cfg.loadOrCreateIdentity(priv2, pub2, error) && error.empty());
    FUZZ_CHECK(priv2 == priv && pub2 == pub);
    FUZZ_CHECK(orvix::fuzz::fileBytes(path) == stored);

    if (sealedHere) {
        // A sealed pair that belongs together is the identity; the console
        // tool needs only the private half and rebuilds the public one.
        KeyBytes plainPriv{}, plainPub{};
        const std::size_t privBytes = std::min<std::size_t>(rest.size(), 32);
        std::copy(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(privBytes),
                  plainPriv.begin());
        if (rest.size() >= 64) std::copy(rest.begin() + 32, rest.begin() + 64, plainPub.begin());
        X25519Key check;
        const bool validPair = rest.size() == 64 && !allZero(plainPriv.data(), 32) &&
                               x25519FromPair(plainPriv, plainPub, check);
        const bool validPrivate = rest.size() >= 32 && !allZero(plainPriv.data(), 32);
        if (console ? validPrivate : validPair) {
            FUZZ_CHECK(priv == plainPriv);
            if (!console) FUZZ_CHECK(pub == plainPub);
            FUZZ_CHECK(stored == content);
        }
    }
    return 0;
}
