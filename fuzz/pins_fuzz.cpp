// The engine's pin files as it reads them: peers.known, the older
// peer_pins.txt it migrates, and coordinator.known. The first input byte
// chooses the content (bits 0-1: 0 peers.known, 1 the plaintext of a
// correctly sealed peers.known, 2 coordinator.known, 3 the plaintext of a
// correctly sealed coordinator.known; bit 2 set: the rest is peer_pins.txt
// instead); the target seals plaintexts under the key that the files use,
// so that the readers behind the authentication are reached. The readers
// work on the bytes; no file is written.
//
// What must hold: the peer pins that load are exactly the entries of a
// well-formed plaintext, and what loads (from any of the three) survives
// being sealed and read again unchanged; the coordinator pins that load
// survive the same, and pinning a key for a new address keeps every other
// entry and answers for the key.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/fixed_pair.h"
#include "fuzz/fuzz_check.h"
#include "overlay/engine/pins.h"
#include "overlay/protocol/aead.h"
#include "overlay/protocol/crypto.h"
#include "overlay/protocol/deployment.h"
#include "overlay/protocol/x25519.h"

namespace {

using namespace orvix;
using PinMap = std::map<std::uint64_t, PinKey>;

const X25519Key& identity() {
    static const X25519Key key = orvix::fuzz::fixedPair(0x40);
    return key;
}

// The files' key as the pin format defines it: SHA-256 of the label and the
// identity's private key; the engine's own derivation must agree.
const PinKey& pinsKey() {
    static const PinKey key = [] {
        Bytes input(deploy::kPinsKeyLabel.begin(), deploy::kPinsKeyLabel.end());
        input.insert(input.end(), identity().priv.begin(), identity().priv.end());
        const Bytes digest = sha256(input.data(), input.size());
        FUZZ_CHECK(digest.size() == 32);
        PinKey k{};
        std::copy(digest.begin(), digest.end(), k.begin());
        PinKey derived{};
        FUZZ_CHECK(pinsKeyFromIdentity(identity(), derived) && derived == k);
        return k;
    }();
    return key;
}

// magic, version 1, a fixed nonce, then the plaintext sealed with the
// header as additional data.
Bytes sealedPinFile(const char* magic, const Bytes& plain) {
    Bytes file = {std::uint8_t(magic[0]), std::uint8_t(magic[1]), std::uint8_t(magic[2]),
                  std::uint8_t(magic[3]), 1};
    const Bytes nonce(12, 0x6E);
    const Bytes key(pinsKey().begin(), pinsKey().end());
    const Bytes sealed = sealAead(key, nonce, file.data(), 5, plain.data(), plain.size());
    FUZZ_CHECK(sealed.size() == plain.size() + 16);
    file.insert(file.end(), nonce.begin(), nonce.end());
    file.insert(file.end(), sealed.begin(), sealed.end());
    return file;
}

std::uint64_t bigEndian(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

// The entries of a peers.known plaintext that is well formed: a count of at
// least one and that many 40-byte entries (later duplicates win).
bool expectedPins(const Bytes& plain, PinMap& out) {
    if (plain.size() < 4) return false;
    const std::uint64_t count = bigEndian(plain.data(), 4);
    if (count == 0 || (plain.size() - 4) / 40 < count) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* e = plain.data() + 4 + 40 * i;
        PinKey key;
        std::copy(e + 8, e + 40, key.begin());
        out[bigEndian(e, 8)] = key;
    }
    return true;
}

PinMap ordered(const PeerPinMap& pins) { return PinMap(pins.begin(), pins.end()); }

// What the engine keeps after reading a peers.known content.
PeerPinMap loadPeerPins(const Bytes& file) {
    PeerPinMap pins;
    Bytes plain;
    if (openPeerPinsFile(pinsKey(), file, plain)) parsePeerPins(plain, pins);
    return pins;
}

void checkPeerPins(const Bytes& rest, bool sealedHere, bool legacy) {
    PeerPinMap pins;
    if (legacy) {
        parseLegacyPeerPins(
            std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()), pins);
    } else {
        pins = loadPeerPins(sealedHere ? sealedPinFile("OVKP", rest) : rest);
    }
    if (sealedHere) {
        PinMap expected;
        if (!expectedPins(rest, expected)) expected.clear();
        FUZZ_CHECK(ordered(pins) == expected);
    }

    // What loaded survives a save and a fresh load (an empty set is saved
    // as a count of 0, which loads as nothing).
    const Bytes saved = sealPeerPinsFile(pinsKey(), marshalPeerPins(pins));
    FUZZ_CHECK(!saved.empty());
    FUZZ_CHECK(ordered(loadPeerPins(saved)) == ordered(pins));
}

CoordinatorPinMap loadCoordinatorPins(const Bytes& file) {
    Bytes plain;
    if (!openCoordinatorPinsFile(pinsKey(), file, plain)) return {};
    return parseCoordinatorPins(plain);
}

void checkCoordinatorPins(const Bytes& rest, bool sealedHere) {
    CoordinatorPinMap pins = loadCoordinatorPins(sealedHere ? sealedPinFile("OVKC", rest) : rest);
    for (const auto& [address, key] : pins) FUZZ_CHECK(key.size() == 32);

    // What loaded survives a save and a fresh load.
    Bytes saved = sealCoordinatorPinsFile(pinsKey(), marshalCoordinatorPins(pins));
    FUZZ_CHECK(!saved.empty());
    FUZZ_CHECK(loadCoordinatorPins(saved) == pins);

    // Pinning on first use adds the address and keeps the rest.
    const std::string address = "10.0.0.1:3457";
    const Bytes offered(32, 0xA1);
    const bool pinnedBefore = pins.count(address) != 0;
    CoordinatorPinMap grown = pins;
    grown[address] = offered;
    saved = sealCoordinatorPinsFile(pinsKey(), marshalCoordinatorPins(grown));
    const CoordinatorPinMap back = loadCoordinatorPins(saved);
    FUZZ_CHECK(back.size() == pins.size() + (pinnedBefore ? 0 : 1));
    FUZZ_CHECK(back.at(address) == offered);
    for (const auto& [other, key] : pins)
        if (other != address) FUZZ_CHECK(back.at(other) == key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    const Bytes rest(data + 1, data + size);
    const bool sealedHere = mode & 1;
    if (mode & 4)
        checkPeerPins(rest, false, true);
    else if (mode & 2)
        checkCoordinatorPins(rest, sealedHere);
    else
        checkPeerPins(rest, sealedHere, false);
    return 0;
}
