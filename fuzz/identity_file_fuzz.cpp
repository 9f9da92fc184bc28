// The sealed identity.key file as the engine's start reads it. The first
// input byte chooses the reading program (bit 0: the console tool) and
// whether the rest is the file itself (bit 1 clear) or the plaintext of a
// correctly sealed file (bit 1 set: the target seals it under the machine's
// file key), so that the checks behind the authentication are reached too.
// The reader works on the bytes; no file is written.
//
// What must hold: a file that opens yields a valid pair with a non-zero
// private half; a correctly sealed valid pair opens as it was; whatever is
// refused, the pair made in its place and stored opens unchanged, and so
// does a pair that opened once it is stored again.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fixed_pair.h"
#include "fuzz/fuzz_check.h"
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

const std::string& fingerprint() {
    static const std::string value = machineFingerprint();
    return value;
}

const Bytes& fileKey() {
    static const Bytes key = deviceFileKey(fingerprint());
    return key;
}

// Stores the pair as the loader does and checks that it reads back as it
// was, public half included (the console tool rebuilds it from the
// private one, so it must be the pair's own).
void checkStoredPairReopens(const X25519Key& pair) {
    Bytes stored;
    FUZZ_CHECK(sealIdentityFile(fileKey(), pair, stored));
    X25519Key back;
    FUZZ_CHECK(openIdentityFile(fileKey(), stored, back));
    FUZZ_CHECK(back.priv == pair.priv && back.Pub == pair.Pub);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    const bool console = mode & 1;
    const bool sealedHere = mode & 2;
    setClientProgram(console ? ClientProgram::Console : ClientProgram::Station);
    const Bytes rest(data + 1, data + size);

    if (console && fingerprint().empty()) {
        // The console tool refuses to make an identity it cannot bind to the
        // machine; it gives up before it looks at any file.
        Config cfg;
        cfg.StateDir = "/orvix-fuzz/state";
        KeyBytes priv{}, pub{};
        std::string error;
        FUZZ_CHECK(!cfg.loadOrCreateIdentity(priv, pub, error) && !error.empty());
        return 0;
    }
    FUZZ_CHECK(fileKey().size() == 32);

    Bytes content = rest;
    if (sealedHere) {
        content.clear();
        FUZZ_CHECK(sealStateFile(fileKey(), kIdentityHeader, rest, content));
    }

    X25519Key pair;
    const bool opened = openIdentityFile(fileKey(), content, pair);
    if (opened) {
        FUZZ_CHECK(pair.valid && !allZero(pair.priv.data(), pair.priv.size()));
        X25519Key check;
        FUZZ_CHECK(x25519FromPair(pair.priv, pair.Pub, check));
        checkStoredPairReopens(pair);
    } else {
        // The loader makes a new pair in place of a refused file.
        checkStoredPairReopens(orvix::fuzz::fixedPair(static_cast<std::uint8_t>(size)));
    }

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
            FUZZ_CHECK(opened);
            FUZZ_CHECK(pair.priv == plainPriv);
            if (!console) FUZZ_CHECK(pair.Pub == plainPub);
        }
    }
    return 0;
}
