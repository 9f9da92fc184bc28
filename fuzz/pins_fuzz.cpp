// The engine's pin files as it finds them in the state directory:
// peers.known, the older peer_pins.txt it migrates, and coordinator.known.
// The first input byte chooses the file (bits 0-1: 0 peers.known, 1 the
// plaintext of a correctly sealed peers.known, 2 coordinator.known, 3 the
// plaintext of a correctly sealed coordinator.known; bit 2 set: the rest is
// peer_pins.txt instead); the target seals plaintexts under the key that
// the files use, so that the readers behind the authentication are reached.
//
// What must hold: the peer pins that load are exactly the entries of a
// well-formed plaintext, survive a save and a fresh load unchanged, and a
// migrated text file is removed; the coordinator check pins a key on first
// use, keeps answering for it, and refuses another key only when one is
// pinned for the address.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>

#include "fuzz/fixed_pair.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/scratch_dir.h"
#include "overlay/engine/engine_impl.h"
#include "overlay/protocol/aead.h"
#include "overlay/protocol/crypto.h"
#include "overlay/protocol/deployment.h"
#include "overlay/protocol/x25519.h"

namespace {

using namespace orvix;
using Key32 = std::array<std::uint8_t, 32>;
using PinMap = std::map<std::uint64_t, Key32>;

const std::string& stateDir() {
    static const std::string dir = orvix::fuzz::scratchDir() + "/state";
    return dir;
}

const X25519Key& identity() {
    static const X25519Key key = orvix::fuzz::fixedPair(0x40);
    return key;
}

// The files' key as the pin format defines it: SHA-256 of the label and the
// identity's private key.
Bytes pinsKey() {
    Bytes input(deploy::kPinsKeyLabel.begin(), deploy::kPinsKeyLabel.end());
    input.insert(input.end(), identity().priv.begin(), identity().priv.end());
    return sha256(input.data(), input.size());
}

// magic, version 1, a fixed nonce, then the plaintext sealed with the
// header as additional data.
Bytes sealedPinFile(const char* magic, const Bytes& plain) {
    Bytes file = {std::uint8_t(magic[0]), std::uint8_t(magic[1]), std::uint8_t(magic[2]),
                  std::uint8_t(magic[3]), 1};
    const Bytes nonce(12, 0x6E);
    const Bytes sealed = sealAead(pinsKey(), nonce, file.data(), 5, plain.data(), plain.size());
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
        Key32 key;
        std::copy(e + 8, e + 40, key.begin());
        out[bigEndian(e, 8)] = key;
    }
    return true;
}

std::unique_ptr<Engine::Impl> freshEngine() {
    auto e = std::make_unique<Engine::Impl>();
    e->cfg.StateDir = stateDir();
    e->identity = identity();
    e->srv = ipv4Endpoint(0x0A000001, 3457);
    return e;
}

PinMap loadedPins(Engine::Impl& e) {
    e.ensurePeerPins();
    return PinMap(e.peerPins.begin(), e.peerPins.end());
}

void checkPeerPins(const Bytes& rest, bool sealedHere, bool legacy) {
    const std::string known = stateDir() + "/peers.known";
    const std::string text = stateDir() + "/peer_pins.txt";
    if (legacy) {
        orvix::fuzz::putFile(text, rest.data(), rest.size());
    } else {
        const Bytes file = sealedHere ? sealedPinFile("OVKP", rest) : rest;
        orvix::fuzz::putFile(known, file.data(), file.size());
    }

    auto engine = freshEngine();
    const PinMap pins = loadedPins(*engine);
    FUZZ_CHECK(engine->pinsAvailable);
    if (sealedHere) {
        PinMap expected;
        if (!expectedPins(rest, expected)) expected.clear();
        FUZZ_CHECK(pins == expected);
    }
    if (legacy) {
        FUZZ_CHECK(!std::filesystem::exists(text));
        // Migrated pins were saved, so a fresh engine finds them.
        FUZZ_CHECK(loadedPins(*freshEngine()) == pins);
    }
    for (const auto& [id, key] : pins) {
        Key32 got{};
        FUZZ_CHECK(engine->peerPinGet(id, got) && got == key);
    }

    // What loaded survives a save and a fresh load.
    engine->savePeerPins();
    FUZZ_CHECK(loadedPins(*freshEngine()) == pins);
}

void checkCoordinatorPin(const Bytes& rest, bool sealedHere) {
    const std::string known = stateDir() + "/coordinator.known";
    const Bytes file = sealedHere ? sealedPinFile("OVKC", rest) : rest;
    orvix::fuzz::putFile(known, file.data(), file.size());

    Bytes offered(32, 0xA1);
    auto engine = freshEngine();
    const bool pinnedBefore = engine->coordPinned();
    const bool accepted = engine->coordPinOk(offered);
    if (!accepted) {
        // Only a pin of another key for this address refuses.
        FUZZ_CHECK(pinnedBefore);
        FUZZ_CHECK(!engine->lastError.empty());
        return;
    }
    // Pinned now (on first use) or before; either way it keeps answering
    // for this key and refuses any other.
    FUZZ_CHECK(engine->coordPinned());
    FUZZ_CHECK(engine->coordPinOk(offered));
    Bytes other(32, 0xB2);
    FUZZ_CHECK(!freshEngine()->coordPinOk(other));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::filesystem::remove_all(stateDir());
    std::filesystem::create_directories(stateDir());
    const std::uint8_t mode = data[0];
    const Bytes rest(data + 1, data + size);
    const bool sealedHere = mode & 1;
    if (mode & 4)
        checkPeerPins(rest, false, true);
    else if (mode & 2)
        checkCoordinatorPin(rest, sealedHere);
    else
        checkPeerPins(rest, sealedHere, false);
    return 0;
}
