// Trust on first use for static keys: the peers' pins in peers.known (with
// the one-time migration of the old peer_pins.txt) and the coordinators'
// pins in coordinator.known, both sealed under a key from the identity.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "overlay/client/file_io.h"
#include "overlay/engine/engine_impl.h"
#include "overlay/engine/pins.h"
#include "overlay/protocol/aead.h"
#include "overlay/protocol/crypto.h"
#include "overlay/protocol/deployment.h"
#include "overlay/protocol/hex_text.h"
#include "overlay/protocol/ids.h"

namespace orvix {

namespace {

using Key32 = PinKey;

// The version is the fifth header byte and is also authenticated with the rest of the header.
// Changing it makes every file already on disk fail to open, and the loaders then treat that file
// as unreadable.
constexpr std::uint8_t pinsVersion = 1;
constexpr std::uint8_t coordVersion = 1;
constexpr std::size_t kPinHeaderSize = 5;
constexpr std::size_t kPinNonceSize = 12;
// A pin file starts with the magic in bytes 0 to 3, the version in byte 4 and the nonce in bytes 5
// to 16; the sealed part runs from byte 17 to the end.
constexpr std::size_t kPinPrefixSize = kPinHeaderSize + kPinNonceSize;  // 17
constexpr std::size_t kPeerEntrySize = 8 + 32;

// Both kinds of file are sealed under the same identity key, so the differing magics are what
// keeps one kind from opening as the other.
const char* const kPeersMagic = "OVKP";
const char* const kCoordMagic = "OVKC";

// Coordinator pin lines are rate-limited for the whole process.
std::atomic<int> mismatchLogged{0};
std::atomic<int> saveWarned{0};

// A file that cannot be read and one with no content both come back empty, and the callers take
// either to mean that nothing is stored yet.
Bytes readFileBytes(const std::string& path) {
    Bytes content;
    if (!readFile(path, content)) return {};
    return content;
}

std::string coordHex(const Bytes& key) { return hexText(key.data(), key.size()); }

std::array<std::uint8_t, kPinHeaderSize> pinHeader(const char* magic, std::uint8_t version) {
    return {std::uint8_t(magic[0]), std::uint8_t(magic[1]), std::uint8_t(magic[2]),
            std::uint8_t(magic[3]), version};
}

// Opens a pin file: more than 32 bytes, the magic and version, and a tag
// that verifies under the key with the constant header as additional data.
bool openPinFile(const Bytes& file, const char* magic, std::uint8_t version, const Key32& key,
                 Bytes& plain) {
    // This also keeps the header comparison and the nonce copy below inside the buffer, as they
    // read up to byte 17.
    if (file.size() <= 32) return false;
    const auto header = pinHeader(magic, version);
    if (!std::equal(header.begin(), header.end(), file.begin())) return false;
    const Bytes keyBytes(key.begin(), key.end());
    const Bytes nonce(file.begin() + kPinHeaderSize, file.begin() + kPinPrefixSize);
    return openAead(keyBytes, nonce, header.data(), header.size(), file.data() + kPinPrefixSize,
                    file.size() - kPinPrefixSize, plain);
}

// Seals the plaintext into a whole pin file; empty when the random source
// or the sealing fails.
Bytes sealPinFile(const char* magic, std::uint8_t version, const Key32& key,
                  const Bytes& plain) {
    // The key stays the same from save to save, so each save needs a fresh nonce; repeating one
    // under the same key would break the encryption.
    const Bytes nonce = randomBytes(kPinNonceSize);
    if (nonce.size() != kPinNonceSize) return {};
    const auto header = pinHeader(magic, version);
    const Bytes keyBytes(key.begin(), key.end());
    Bytes sealed = sealAead(keyBytes, nonce, header.data(), header.size(), plain.data(),
                            plain.size());
    if (sealed.empty()) return {};
    Bytes file(header.begin(), header.end());
    file.insert(file.end(), nonce.begin(), nonce.end());
    file.insert(file.end(), sealed.begin(), sealed.end());
    return file;
}

void putU16(Bytes& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}
void putU32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
}
void putU64(Bytes& out, std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
}
// Big-endian, at most 8 bytes: 00 00 01 02 gives 258. There is no bounds check here, so the caller
// must have made sure that the bytes exist.
std::uint64_t getBE(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One line of peer_pins.txt: a hexadecimal id that fits 64 bits, then a
// key of exactly 64 hexadecimal digits; further fields are ignored.
bool parseLegacyPin(const std::string& line, std::uint64_t& id, Key32& key) {
    std::istringstream fields(line);
    std::string idText, keyText;
    if (!(fields >> idText >> keyText)) return false;
    std::uint64_t value = 0;
    for (char c : idText) {
        const int d = hexDigit(c);
        // Once the top four bits are in use, another digit would push them out. Sixteen digits
        // starting with 1 pass and a seventeenth is refused, while leading zeros may be of any
        // number.
        if (d < 0 || (value >> 60) != 0) return false;
        value = (value << 4) | std::uint64_t(d);
    }
    // The exact length keeps the index 2 * i + 1 within the text, its highest value being 63.
    if (keyText.size() != 64) return false;
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = hexDigit(keyText[2 * i]);
        const int lo = hexDigit(keyText[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        key[i] = std::uint8_t(hi << 4 | lo);
    }
    // The id is written only on success, but the key may already be partly filled when a bad digit
    // ends the loop, so callers must not use it after false.
    id = value;
    return true;
}

}  // namespace

// The file key is the SHA-256 of a fixed label followed by the identity's private key. Pin files
// therefore open only under the identity that sealed them, and a new identity starts with no
// readable pins. On false the key is left as it was.
bool pinsKeyFromIdentity(const X25519Key& identity, Key32& key) {
    if (!identity.valid) return false;
    Bytes input(deploy::kPinsKeyLabel.begin(), deploy::kPinsKeyLabel.end());
    input.insert(input.end(), identity.priv.begin(), identity.priv.end());
    Bytes digest = sha256(input.data(), input.size());
    // The buffer holds a copy of the private key, so it is wiped before the digest is checked and
    // both outcomes leave it cleared.
    secureWipe(input.data(), input.size());
    if (digest.size() != key.size()) return false;
    std::copy(digest.begin(), digest.end(), key.begin());
    return true;
}

bool openPeerPinsFile(const PinKey& key, const Bytes& file, Bytes& plain) {
    return openPinFile(file, kPeersMagic, pinsVersion, key, plain);
}

bool openCoordinatorPinsFile(const PinKey& key, const Bytes& file, Bytes& plain) {
    return openPinFile(file, kCoordMagic, coordVersion, key, plain);
}

Bytes sealPeerPinsFile(const PinKey& key, const Bytes& plain) {
    return sealPinFile(kPeersMagic, pinsVersion, key, plain);
}

Bytes sealCoordinatorPinsFile(const PinKey& key, const Bytes& plain) {
    return sealPinFile(kCoordMagic, coordVersion, key, plain);
}

// Entries are merged into the given map, and a repeated id keeps its last key. A zero count is
// refused like a damaged one, so the plaintext of an empty map gives false and no pins. Bytes
// after the last counted entry are ignored.
bool parsePeerPins(const Bytes& plain, PeerPinMap& pins) {
    if (plain.size() < 4) return false;
    const std::uint64_t count = getBE(plain.data(), 4);
    // This one check bounds all the reads in the loop. With 84 bytes of plaintext, (84 - 4) / 40 =
    // 2 entries fit, so a count of 3 is refused before anything is stored.
    if (count == 0 || (plain.size() - 4) / kPeerEntrySize < count) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* e = plain.data() + 4 + i * kPeerEntrySize;
        Key32 key;
        std::copy(e + 8, e + kPeerEntrySize, key.begin());
        pins[getBE(e, 8)] = key;
    }
    return true;
}

Bytes marshalPeerPins(const PeerPinMap& pins) {
    std::vector<std::uint64_t> ids;
    ids.reserve(pins.size());
    for (const auto& entry : pins) ids.push_back(entry.first);
    // Sorting makes the plaintext depend on the pins alone and not on the order in which the map
    // yields them.
    std::sort(ids.begin(), ids.end());
    Bytes plain;
    putU32(plain, std::uint32_t(ids.size()));
    for (std::uint64_t id : ids) {
        putU64(plain, id);
        const Key32& key = pins.at(id);
        plain.insert(plain.end(), key.begin(), key.end());
    }
    return plain;
}

// Each record is a two-byte length, the address and a 32-byte key. Unlike the peer parser, this
// one keeps the records read before a truncated one.
CoordinatorPinMap parseCoordinatorPins(const Bytes& plain) {
    CoordinatorPinMap pins;
    if (plain.size() < 4) return pins;
    const std::uint64_t count = getBE(plain.data(), 4);
    std::size_t off = 4;
    // The offset moves only past records that fit, so the subtraction cannot wrap. An 11-byte
    // address takes 2 + 11 + 32 = 45 bytes, which puts the next record at offset 49.
    for (std::uint64_t i = 0; i < count && plain.size() - off >= 2; ++i) {
        const std::size_t len = getBE(plain.data() + off, 2);
        if (plain.size() - off < 2 + len + 32) break;
        std::string address(plain.begin() + off + 2, plain.begin() + off + 2 + len);
        Bytes key(plain.begin() + off + 2 + len, plain.begin() + off + 2 + len + 32);
        pins[address] = std::move(key);
        off += 2 + len + 32;
    }
    return pins;
}

// Keys are written without a length and the parser takes exactly 32 bytes for each, so the map
// must hold only 32-byte keys; a single key of another size would shift all later records.
Bytes marshalCoordinatorPins(const CoordinatorPinMap& pins) {
    Bytes plain;
    putU32(plain, std::uint32_t(pins.size()));
    for (const auto& [address, key] : pins) {
        putU16(plain, std::uint16_t(address.size()));
        plain.insert(plain.end(), address.begin(), address.end());
        plain.insert(plain.end(), key.begin(), key.end());
    }
    return plain;
}

// Malformed lines are skipped without stopping the rest, a last line without a newline still
// counts, and a later line for the same id wins.
void parseLegacyPeerPins(std::string_view text, PeerPinMap& pins) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::uint64_t id = 0;
        Key32 key{};
        if (parseLegacyPin(std::string(text.substr(start, end - start)), id, key)) pins[id] = key;
        start = end + 1;
    }
}

// start() has already put the default directory into an empty StateDir, so
// an empty text here means that even the default one is unknown.
std::string Engine::Impl::stateDir() const { return cfg.StateDir; }

// Loads the pins on first use. Without a valid identity the attempt is not counted and a later
// call tries again; after that the load runs once, whatever its result. The old text file is read
// only when peers.known is missing, empty or does not open.
void Engine::Impl::ensurePeerPins() {
    if (pinsTried || !identity.valid) return;
    pinsTried = true;
    if (!pinsKeyFromIdentity(identity, pinsKey)) return;
    const std::string dir = stateDir();
    pinsPath = joinPath(dir, "peers.known");
    const std::string legacyPath = joinPath(dir, "peer_pins.txt");
    // Set before any reading, because a missing file still allows new pins and savePeerPins below
    // refuses to write without it.
    pinsAvailable = true;

    const Bytes file = readFileBytes(pinsPath);
    if (!file.empty()) {
        Bytes plain;
        if (openPeerPinsFile(pinsKey, file, plain)) {
            parsePeerPins(plain, peerPins);
            return;
        }
        log("peers.known: не расшифровывается (битый файл или чужая личность) — будет создан "
            "заново");
    }

    std::ifstream legacy(legacyPath);
    if (!legacy.is_open()) return;
    const std::string text((std::istreambuf_iterator<char>(legacy)),
                           std::istreambuf_iterator<char>());
    // Closed before the removal below, since Windows normally refuses to delete a file that is
    // still open.
    legacy.close();
    parseLegacyPeerPins(text, peerPins);
    if (!peerPins.empty()) {
        savePeerPins();
        log("peers.known: ключи перенесены из peer_pins.txt");
    }
    removeFile(legacyPath);
}

// False means either no pin for this id or no usable pin store, and the key is then left
// unchanged.
bool Engine::Impl::peerPinGet(std::uint64_t id, Key32& key) {
    ensurePeerPins();
    if (!pinsAvailable) return false;
    auto it = peerPins.find(id);
    if (it == peerPins.end()) return false;
    key = it->second;
    return true;
}

// Replaces a differing pin without asking, so the decision whether the new key is acceptable
// belongs to the caller. Setting the same key again causes neither a log line nor a write.
void Engine::Impl::peerPinSet(std::uint64_t id, const Key32& key) {
    ensurePeerPins();
    if (!pinsAvailable) return;
    auto it = peerPins.find(id);
    if (it != peerPins.end() && it->second == key) return;
    peerPins[id] = key;
    logLimited("peers.known: закреплён ключ " + formatMac(id), "peers.known: закреплён ключ");
    // Written in the next batch: a file write (and its sync) for every pin
    // would let a flood of punches hold the engine for seconds.
    pinsDirty = true;
}

// The old pin must be looked up before the new one is set, or it would always be found. A first
// pin for a peer that no list has named is marked unconfirmed; upsertPeer and onPeerKeys later
// remove that mark.
void Engine::Impl::pinFromPunch(const Peer& p, const Key32& key) {
    Key32 pinned{};
    const bool had = peerPinGet(p.MAC, pinned);
    peerPinSet(p.MAC, key);
    if (!had && !p.listed && pinsAvailable) unconfirmedPins.insert(p.MAC);
}

// Called when a peer's record is removed. Only pins still marked unconfirmed go with the record; a
// confirmed one stays, so a peer that leaves and returns is still held to its key.
void Engine::Impl::dropUnconfirmedPin(std::uint64_t id) {
    if (unconfirmedPins.erase(id) == 0) return;
    peerPins.erase(id);
    pinsDirty = true;
}

void Engine::Impl::flushPeerPins() {
    if (!pinsDirty) return;
    pinsDirty = false;
    savePeerPins();
}

void Engine::Impl::schedulePeerPinsSave(SteadyTime now) {
    // While the second has not passed, the dirty flag stays set, so changes gather into one write:
    // pins set 0.2 and 0.7 seconds after a save go out together once a full second is over.
    if (!pinsDirty || !pinsAvailable || now < nextPinsSaveAt) return;
    pinsDirty = false;
    nextPinsSaveAt = now + kSecond;
    Bytes file = sealPeerPinsFile(pinsKey, marshalPeerPins(peerPins));
    if (file.empty()) return;
    // The call owns its copies of the path and the sealed bytes, so it reads no engine state when
    // it runs and later pin changes cannot alter what it writes.
    pendingCalls.push_back([path = pinsPath, file = std::move(file)] { (void)replaceFile(path, file); });
}

void Engine::Impl::savePeerPins() {
    if (!pinsAvailable) return;
    const Bytes file = sealPeerPinsFile(pinsKey, marshalPeerPins(peerPins));
    if (file.empty()) return;
    (void)replaceFile(pinsPath, file);
}

// Reads the file anew and answers false for anything short of a stored pin, including a missing
// directory or a file that does not open. It looks up the same address text under which coordPinOk
// stores its pins.
bool Engine::Impl::coordPinned() {
    const std::string dir = stateDir();
    Key32 key{};
    if (dir.empty() || !pinsKeyFromIdentity(identity, key)) return false;
    Bytes plain;
    const Bytes file = readFileBytes(joinPath(dir, "coordinator.known"));
    if (!openCoordinatorPinsFile(key, file, plain)) return false;
    return parseCoordinatorPins(plain).count(srv.toString()) != 0;
}

// A pinned address must present the same key again; an address without a pin has the presented key
// stored and accepted.
bool Engine::Impl::coordPinOk(const Bytes& serverStaticPub) {
    if (serverStaticPub.size() != 32) return false;
    const std::string dir = stateDir();
    // Without a directory or an identity there is no pin to compare with and nowhere to keep one,
    // so a key of the right size is accepted unpinned.
    if (dir.empty() || !identity.valid) return true;
    Key32 key{};
    if (!pinsKeyFromIdentity(identity, key)) return false;
    const std::string path = joinPath(dir, "coordinator.known");
    const std::string address = srv.toString();

    CoordinatorPinMap pins;
    // The whole file is loaded even though one address matters, because it is rewritten in full
    // below and the pins of other coordinators have to be carried over.
    const Bytes file = readFileBytes(path);
    if (!file.empty()) {
        Bytes plain;
        if (openCoordinatorPinsFile(key, file, plain))
            pins = parseCoordinatorPins(plain);
        else
            log("coordinator.known: не расшифровывается (битый файл или чужая личность) — "
                "будет создан заново");
    }

    auto it = pins.find(address);
    if (it != pins.end()) {
        if (it->second == serverStaticPub) return true;
        if (firstTimes(mismatchLogged, 3))
            log("coordinator pin: mismatch addr=" + address + " got=" +
                coordHex(serverStaticPub) + " want=" + coordHex(it->second));
        // Without this the caller sees only "registering" and never why.
        lastError = "the coordinator at " + address +
                    " presented a key other than the one pinned in coordinator.known";
        return false;
    }

    // The map is local to this call, so the pin lasts only through the file. A failed write is
    // logged, yet the key is still accepted this time and the next call again finds no pin.
    pins[address] = serverStaticPub;
    const Bytes sealed = sealCoordinatorPinsFile(key, marshalCoordinatorPins(pins));
    if (!sealed.empty() && replaceFile(path, sealed) == ReplaceResult::Ok) {
        log("coordinator pin: закреплён " + coordHex(serverStaticPub) + " для " + address);
    } else if (firstTimes(saveWarned, 3)) {
        log("coordinator pin: не удалось записать " + path);
    }
    return true;
}

}  // namespace orvix
