// The pin files byte by byte: peers.known and coordinator.known, their
// round trips, tampered and foreign files, and the migration of the old
// peer_pins.txt.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "overlay/client/file_io.h"
#include "overlay/engine/engine_impl.h"
#include "overlay/engine/pins.h"
#include "overlay/protocol/aead.h"
#include "overlay/protocol/crypto.h"
#include "tests/overlay/engine/engine_test_support.h"
#include "tests/overlay/protocol/hex.h"

namespace orvix::test {
namespace {

using Key32 = std::array<std::uint8_t, 32>;

Key32 keyOf(std::uint8_t fill) {
    Key32 k;
    k.fill(fill);
    return k;
}

// The result of readFile is dropped, so a failed read is not reported here; callers notice it by
// the size or the bytes they compare.
Bytes fileBytes(const std::string& path) {
    Bytes b;
    readFile(path, b);
    return b;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The stream is a temporary, so it is closed and its text written out by the end of the statement,
// before an engine reads the file. Binary mode keeps line ends exactly as given.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Reads n bytes, at most 8, as a big-endian number: 00 00 00 02 gives 2. There is no bounds check,
// so callers assert the size of the plaintext first.
std::uint64_t be(const Bytes& b, std::size_t off, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | b[off + i];
    return v;
}

// The fixture's identity: the pair whose private half is 01..20.
X25519Key fixedIdentity() {
    X25519Bytes priv{};
    for (std::size_t i = 0; i < priv.size(); ++i) priv[i] = static_cast<std::uint8_t>(i + 1);
    X25519Bytes pub{};
    const Bytes known = unhex("07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c");
    std::copy(known.begin(), known.end(), pub.begin());
    X25519Key key;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. SetUp therefore checks identity.valid itself and stops the test there.
    EXPECT_TRUE(x25519FromPair(priv, pub, key));
    return key;
}

// The key both pin files of that identity are sealed with: SHA-256 over the
// deployment's pins label and the private key, computed outside the
// library (tests/vectors/make_vectors.py).
Bytes pinsFileKey(const X25519Key& id) {
    // The key below is a constant, not derived from id, so a call with another identity has to
    // fail the test instead of passing for a damaged file.
    EXPECT_EQ(id.priv, fixedIdentity().priv) << "only the fixture's identity has a known key";
    return unhex("2eae0266660507181bd4ad7d6be371290a9e3b6e0936d64822c6859843b69a88");
}

// Tests call Engine::Impl directly and never start an engine. Engines made by fresh() share one
// state folder but no memory, so a second engine stands for a restart: what it knows of the pins
// it must have read from disk.
class PinFiles : public ::testing::Test {
protected:
    void SetUp() override {
        identity = fixedIdentity();
        ASSERT_TRUE(identity.valid);
        impl = fresh();
    }
    std::unique_ptr<Engine::Impl> fresh(const X25519Key* id = nullptr) {
        auto e = std::make_unique<Engine::Impl>();
        e->identity = id ? *id : identity;
        e->cfg.StateDir = dir.path();
        e->deviceID = 0x02000000000f;
        e->srv.Fam = FamIPv4;
        e->srv.IP = {10, 0, 0, 1};
        e->srv.Port = 3457;
        return e;
    }
    // Opens a pin file as a reader who knows the format would.
    Bytes open(const std::string& name, const char* magic, const X25519Key& id) {
        // Layout: 4 bytes of magic, 1 of version, 12 of nonce, then the ciphertext with its
        // 16-byte tag. Every failure returns empty bytes, so callers check the size before they
        // index.
        const Bytes file = fileBytes(dir.file(name));
        // The smallest possible file is 5 + 12 + 16 = 33 bytes, an empty plaintext. Testing the
        // size first also keeps the reads of the magic and of file[4] in range.
        if (file.size() <= 32 || !std::equal(magic, magic + 4, file.begin()) || file[4] != 1)
            return {};
        const Bytes key = pinsFileKey(id);
        const Bytes nonce(file.begin() + 5, file.begin() + 17);
        Bytes plain;
        // The first 5 bytes go in as associated data: they are not encrypted, but the tag covers
        // them, so a changed magic or version fails to open as well.
        if (!openAead(key, nonce, file.data(), 5, file.data() + 17, file.size() - 17, plain))
            return {};
        return plain;
    }
    // Draining empties the log, so each call returns only the lines added since the one before.
    // Tests use this to show that a later step logged nothing.
    std::vector<std::string> logs() { return impl->drainLog(); }
    // Looks for a line that starts with the prefix. It drains the whole log even on a match, so a
    // second call cannot find a line from before the first.
    bool logged(const std::string& prefix) {
        for (const auto& l : impl->drainLog())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }

    // Declared before impl and so destroyed after it: the folder object outlives the engine whose
    // StateDir points there.
    TempDir dir;
    X25519Key identity;
    std::unique_ptr<Engine::Impl> impl;
};

// Pin files sealed outside the library (tests/vectors/make_vectors.py)
// under the fixture's identity: the engine finds their pins and keeps the
// files as they are.
TEST_F(PinFiles, OpensFilesSealedOutsideTheLibrary) {
    PinKey key{};
    ASSERT_TRUE(pinsKeyFromIdentity(identity, key));
    // Compares the library's derivation with the key computed outside it, so that a wrong
    // derivation shows up here and not as a file that fails to open.
    EXPECT_EQ(hex(key), hex(pinsFileKey(identity)));

    const Bytes peersFile = unhex(
        "4f564b5001202122232425262728292a2bf600d69f0892ab4130a161193795dcea157b2b0e169623e828b5f43c"
        "4d5f70efa9f4f3c25160ba6f71042e1fa26f6aaf37894bdb54e5517c58fd0f36e5cd414bb4b61d39fb077290a0"
        "ea9b1c42633573ce8be99a5cc653bd91996b4cb9979d9fd855a216");
    const Bytes coordinatorFile = unhex(
        "4f564b43012c2d2e2f3031323334353637eec43749401ab83f9d900942394aef7db8f05a40b83e3608ce4b650c"
        "74dbe50042721f0de8875b818d61ebfd67fffb11ed722449cf553f7ae9d82ae0bdd536084117ec");
    ASSERT_EQ(replaceFile(dir.file("peers.known"), peersFile), ReplaceResult::Ok);
    ASSERT_EQ(replaceFile(dir.file("coordinator.known"), coordinatorFile), ReplaceResult::Ok);

    Key32 got{};
    // The engine was built in SetUp, before these files existed, so the pins have to be read when
    // they are first asked for, not at construction.
    ASSERT_TRUE(impl->peerPinGet(0x0200000000aa, got));
    EXPECT_EQ(got, keyOf(0xaa));
    ASSERT_TRUE(impl->peerPinGet(0x0200000000bb, got));
    EXPECT_EQ(got, keyOf(0xbb));
    EXPECT_FALSE(impl->peerPinGet(0x0200000000cc, got));
    EXPECT_TRUE(impl->coordPinOk(Bytes(32, 0x11)));  // the pin of 10.0.0.1:3457
    EXPECT_FALSE(impl->coordPinOk(Bytes(32, 0x12)));
    // Even a save of the same pins would draw a new nonce and change the bytes, so equality proves
    // that nothing was written.
    EXPECT_EQ(fileBytes(dir.file("peers.known")), peersFile);
    EXPECT_EQ(fileBytes(dir.file("coordinator.known")), coordinatorFile);
}

TEST_F(PinFiles, PeerPinsRoundTripSortedById) {
    // The larger id goes in first, so the ascending order found in the file comes from sorting.
    // The log lines keep the order of the calls.
    impl->peerPinSet(0x0200000000bb, keyOf(0xbb));
    impl->peerPinSet(0x0200000000aa, keyOf(0xaa));
    // Pins wait for their batch: nothing is written until it is due.
    EXPECT_FALSE(exists(dir.file("peers.known")));
    impl->flushPeerPins();
    EXPECT_EQ(logs(), (std::vector<std::string>{"peers.known: закреплён ключ 02:00:00:00:00:bb",
                                                "peers.known: закреплён ключ 02:00:00:00:00:aa"}));
    const Bytes file = fileBytes(dir.file("peers.known"));
    // 5 bytes of header and 12 of nonce, a 4-byte count, two entries of 8 bytes of id and 32 of
    // key, and the 16-byte tag: 117 in all.
    EXPECT_EQ(file.size(), 17u + 4 + 2 * 40 + 16);
    const Bytes plain = open("peers.known", "OVKP", identity);
    // 4 + 2 * 40 bytes. This must be fatal, since the reads below index without checks.
    ASSERT_EQ(plain.size(), 84u);
    EXPECT_EQ(be(plain, 0, 4), 2u);
    EXPECT_EQ(be(plain, 4, 8), 0x0200000000aau);
    // Offset 12 is the first key byte, after the count (4) and the id (8). The second entry starts
    // at 4 + 40 = 44.
    EXPECT_EQ(plain[12], 0xaa);
    EXPECT_EQ(be(plain, 44, 8), 0x0200000000bbu);

    auto reader = fresh();
    Key32 key{};
    ASSERT_TRUE(reader->peerPinGet(0x0200000000aa, key));
    EXPECT_EQ(key, keyOf(0xaa));
    ASSERT_TRUE(reader->peerPinGet(0x0200000000bb, key));
    EXPECT_EQ(key, keyOf(0xbb));
    EXPECT_FALSE(reader->peerPinGet(0x0200000000cc, key));
    EXPECT_TRUE(reader->drainLog().empty());
}

// The readers over bytes read the engine's own files, and a plaintext that
// announces more entries than it holds adds nothing, not a part.
TEST_F(PinFiles, BytesReadersReadTheEnginesFiles) {
    impl->peerPinSet(0x0200000000bb, keyOf(0xbb));
    impl->peerPinSet(0x0200000000aa, keyOf(0xaa));
    impl->flushPeerPins();
    ASSERT_TRUE(impl->coordPinOk(Bytes(32, 0x11)));
    PinKey key{};
    ASSERT_TRUE(pinsKeyFromIdentity(identity, key));

    Bytes plain;
    ASSERT_TRUE(openPeerPinsFile(key, fileBytes(dir.file("peers.known")), plain));
    PeerPinMap peers;
    ASSERT_TRUE(parsePeerPins(plain, peers));
    EXPECT_EQ(peers, (PeerPinMap{{0x0200000000aa, keyOf(0xaa)}, {0x0200000000bb, keyOf(0xbb)}}));
    EXPECT_EQ(marshalPeerPins(peers), plain);
    // The same key seals both kinds of file, so the magic has to keep a peer file from being read
    // as a coordinator file.
    EXPECT_FALSE(openCoordinatorPinsFile(key, fileBytes(dir.file("peers.known")), plain));

    Bytes announcesThree = marshalPeerPins(peers);
    // Byte 3 is the low byte of the big-endian count, which goes from 2 to 3 while the data still
    // holds two entries. The map below starts with a pin of its own to show that a failed parse
    // leaves it untouched.
    announcesThree[3] = 3;
    PeerPinMap kept{{1, keyOf(1)}};
    EXPECT_FALSE(parsePeerPins(announcesThree, kept));
    EXPECT_EQ(kept, (PeerPinMap{{1, keyOf(1)}}));

    ASSERT_TRUE(openCoordinatorPinsFile(key, fileBytes(dir.file("coordinator.known")), plain));
    EXPECT_EQ(parseCoordinatorPins(plain),
              (CoordinatorPinMap{{impl->srv.toString(), Bytes(32, 0x11)}}));

    PeerPinMap legacy;
    // Covers a CRLF line end, a junk line that is skipped without stopping the parse, and an id
    // without leading zeros. 64 digits 'c' make 32 bytes of 0xcc.
    parseLegacyPeerPins("0200000000ab " + std::string(64, 'c') + "\r\nnot a pin\n7 " +
                            std::string(64, '0'),
                        legacy);
    EXPECT_EQ(legacy, (PeerPinMap{{0x0200000000ab, keyOf(0xcc)}, {7, keyOf(0)}}));
}

TEST_F(PinFiles, SamePinWritesNothingAndSavesDifferOnlyInNonce) {
    impl->peerPinSet(7, keyOf(1));
    impl->flushPeerPins();
    const Bytes first = fileBytes(dir.file("peers.known"));
    (void)logs();
    // Setting a pin that is already held must not mark the table as changed, so the flush after it
    // has nothing to write or log.
    impl->peerPinSet(7, keyOf(1));
    impl->flushPeerPins();
    EXPECT_TRUE(logs().empty());
    EXPECT_EQ(fileBytes(dir.file("peers.known")), first);
    // A direct save writes even with no change pending. The plaintext is the same, but the fresh
    // nonce changes the file's bytes.
    impl->savePeerPins();
    const Bytes second = fileBytes(dir.file("peers.known"));
    EXPECT_NE(second, first);
    EXPECT_EQ(open("peers.known", "OVKP", identity).size(), 44u);
    EXPECT_FALSE(exists(dir.file("peers.known.tmp")));
}

TEST_F(PinFiles, EmptyTableIsThirtySevenBytes) {
    impl->ensurePeerPins();
    impl->savePeerPins();
    // 5 of header, 12 of nonce, 4 for a count of zero and 16 of tag.
    EXPECT_EQ(fileBytes(dir.file("peers.known")).size(), 37u);
}

TEST_F(PinFiles, WithoutIdentityNothingIsPinned) {
    X25519Key none{};
    auto e = fresh(&none);
    e->peerPinSet(7, keyOf(1));
    e->flushPeerPins();
    Key32 key{};
    EXPECT_FALSE(e->peerPinGet(7, key));
    EXPECT_FALSE(exists(dir.file("peers.known")));
    // With no identity there is no key to seal a pin file with. The coordinator's key is still
    // accepted, but nothing is recorded.
    EXPECT_TRUE(e->coordPinOk(Bytes(32, 1)));
    EXPECT_FALSE(exists(dir.file("coordinator.known")));
}

// Files that must not open: each is reported, replaced at the next save,
// and lets the old text file be migrated.
struct BadFile {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // Gets a file the engine has just written and returns the damaged copy, so each case differs
    // from a valid file in one respect.
    std::function<Bytes(const Bytes& good)> spoil;
};

class BadPeerFile : public PinFiles, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadPeerFile, IsReportedAndTheLegacyFileMigrated) {
    impl->peerPinSet(7, keyOf(1));
    impl->flushPeerPins();
    const Bytes good = fileBytes(dir.file("peers.known"));
    ASSERT_EQ(replaceFile(dir.file("peers.known"), GetParam().spoil(good)), ReplaceResult::Ok);
    writeText(dir.file("peer_pins.txt"), "0200000000ab " + std::string(64, 'c') + "\n");

    auto reader = fresh();
    Key32 key{};
    // Pin 7 was stored only in the damaged file, so it is gone. This first lookup also runs the
    // migration, with no flush needed.
    EXPECT_FALSE(reader->peerPinGet(7, key));
    ASSERT_TRUE(reader->peerPinGet(0x0200000000ab, key));
    EXPECT_EQ(key, keyOf(0xcc));
    const auto lines = reader->drainLog();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "peers.known: не расшифровывается (битый файл или чужая личность) — "
                        "будет создан заново");
    EXPECT_EQ(lines[1], "peers.known: ключи перенесены из peer_pins.txt");
    EXPECT_FALSE(exists(dir.file("peer_pins.txt")));
    // 4 + 40 bytes: the new file holds just the migrated pin, and it is already on disk when the
    // old text file is removed.
    EXPECT_EQ(open("peers.known", "OVKP", identity).size(), 44u);
}

// A random pair. pinsFileKey knows only the fixture's identity, so a file sealed under this one
// cannot be checked with open().
X25519Key otherIdentity() {
    X25519Key k;
    x25519Generate(k);
    return k;
}

// The "short" case keeps 32 bytes, one less than the 33 that header, nonce and tag need, so it
// must be refused by its length alone.
INSTANTIATE_TEST_SUITE_P(
    Spoiled, BadPeerFile,
    ::testing::Values(
        BadFile{"short", [](const Bytes& g) { return Bytes(g.begin(), g.begin() + 32); }},
        BadFile{"coordinator_magic",
                [](const Bytes& g) {
                    Bytes b = g;
                    // Turns OVKP into OVKC, the magic of the coordinator file.
                    b[3] = 'C';
                    return b;
                }},
        BadFile{"version_2",
                [](const Bytes& g) {
                    Bytes b = g;
                    b[4] = 2;
                    return b;
                }},
        BadFile{"flipped_tag",
                [](const Bytes& g) {
                    Bytes b = g;
                    b.back() ^= 1;
                    return b;
                }},
        BadFile{"flipped_nonce",
                [](const Bytes& g) {
                    Bytes b = g;
                    // The nonce fills bytes 5 to 16, so this changes the nonce and leaves header,
                    // ciphertext and tag alone.
                    b[6] ^= 1;
                    return b;
                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PinFiles, FileOfAnotherIdentityDoesNotOpen) {
    impl->peerPinSet(7, keyOf(1));
    impl->flushPeerPins();
    X25519Key other = otherIdentity();
    auto reader = fresh(&other);
    Key32 key{};
    EXPECT_FALSE(reader->peerPinGet(7, key));
    // at(0) throws on an empty log, which fails the test, so a missing report is caught as well as
    // a wrong one.
    EXPECT_EQ(reader->drainLog().at(0).rfind("peers.known: не расшифровывается", 0), 0u);
}

TEST_F(PinFiles, ValidFileLeavesTheLegacyFileAlone) {
    impl->peerPinSet(7, keyOf(1));
    impl->flushPeerPins();
    writeText(dir.file("peer_pins.txt"), "0200000000ab " + std::string(64, 'c') + "\n");
    auto reader = fresh();
    Key32 key{};
    // The text file is only turned to when peers.known does not open. Here it opens, so the old
    // pin is not taken over and its file stays.
    EXPECT_FALSE(reader->peerPinGet(0x0200000000ab, key));
    EXPECT_TRUE(exists(dir.file("peer_pins.txt")));
    EXPECT_TRUE(reader->drainLog().empty());
}

TEST_F(PinFiles, CountBeyondThePlaintextLoadsNothing) {
    impl->peerPinSet(7, keyOf(1));
    impl->flushPeerPins();
    Bytes plain = open("peers.known", "OVKP", identity);
    plain[3] = 2;  // count 2 with one entry
    const Bytes key = pinsFileKey(identity);
    // Any 12 bytes will do, because the reader takes the nonce from the file.
    const Bytes nonce(12, 3);
    // Serves both as associated data and as the first five bytes of the file; the two must be
    // equal or the tag will not match.
    const Bytes aad = {'O', 'V', 'K', 'P', 1};
    const Bytes sealed = sealAead(key, nonce, aad.data(), aad.size(), plain.data(), plain.size());
    Bytes file;
    file.reserve(aad.size() + nonce.size() + sealed.size());
    for (const Bytes* part : {&aad, &nonce, &sealed})
        std::copy(part->begin(), part->end(), std::back_inserter(file));
    ASSERT_EQ(replaceFile(dir.file("peers.known"), file), ReplaceResult::Ok);
    auto reader = fresh();
    Key32 got{};
    EXPECT_FALSE(reader->peerPinGet(7, got));
    // The file decrypts, so unlike the damaged files above it is not reported. Pin 7 is missing
    // even though its entry is complete: a wrong count rejects the whole table.
    EXPECT_TRUE(reader->drainLog().empty());
}

struct LegacyLine {
    const char* line;
    // Whether the line yields a pin. The test also expects a log line and a new peers.known in
    // exactly these cases.
    bool pins;
    // The id to look up. For a refused line it is the id the line seems to name, or 0 where no id
    // can be read from it.
    std::uint64_t id;
};

class LegacyMigration : public PinFiles, public ::testing::WithParamInterface<LegacyLine> {};

TEST_P(LegacyMigration, TakesOnlyWellFormedLines) {
    const auto c = GetParam();
    writeText(dir.file("peer_pins.txt"), std::string(c.line) + "\n");
    Key32 key{};
    // The lookup itself sets off the migration, so it has to come before the checks on the files
    // and the log.
    EXPECT_EQ(impl->peerPinGet(c.id, key), c.pins);
    // The old file is removed even when no line in it was usable, so it is not parsed again at the
    // next start.
    EXPECT_FALSE(exists(dir.file("peer_pins.txt")));
    const auto lines = impl->drainLog();
    EXPECT_EQ(lines.size(), c.pins ? 1u : 0u);
    EXPECT_EQ(exists(dir.file("peers.known")), c.pins);
}

const std::string k64 = std::string(32, 'a') + std::string(32, 'B');

// Accepted: leading blanks, a tab as separator, text after the key, hex digits in either case, and
// an id with surplus leading zeros. Refused: a key that is too short, a non-hex digit in id or
// key, a missing key, an empty line, and 1 followed by 16 zeros, which is 2^64 and does not fit
// the 64-bit id.
INSTANTIATE_TEST_SUITE_P(
    Lines, LegacyMigration,
    ::testing::Values(LegacyLine{"0200000000ab aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", true, 0x0200000000ab},
                      LegacyLine{"  ab\taaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB extra", true, 0xab},
                      LegacyLine{"00000000000000000000ab aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", true, 0xab},
                      LegacyLine{"0200000000ab aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", false, 0x0200000000ab},
                      LegacyLine{"02zz000000ab aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", false, 0},
                      LegacyLine{"0200000000ab aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaagBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", false, 0x0200000000ab},
                      LegacyLine{"10000000000000000 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", false, 0},
                      LegacyLine{"0200000000ab", false, 0x0200000000ab},
                      LegacyLine{"", false, 0}),
    [](const auto& info) { return "line_" + std::to_string(info.index); });

// ---- coordinator.known ----

TEST_F(PinFiles, CoordinatorKeyPinnedOnFirstUseThenChecked) {
    const Bytes key(32, 0x11);
    EXPECT_TRUE(impl->coordPinOk(key));
    EXPECT_TRUE(logged("coordinator pin: закреплён " + std::string(64, '1') + " для 10.0.0.1:3457"));
    const Bytes first = fileBytes(dir.file("coordinator.known"));
    const Bytes plain = open("coordinator.known", "OVKC", identity);
    ASSERT_EQ(plain.size(), 4u + 2 + 13 + 32);
    EXPECT_EQ(be(plain, 0, 4), 1u);
    EXPECT_EQ(std::string(plain.begin() + 6, plain.begin() + 19), "10.0.0.1:3457");

    EXPECT_TRUE(impl->coordPinOk(key));
    EXPECT_EQ(fileBytes(dir.file("coordinator.known")), first);  // not rewritten
    // logged() above emptied the log, so this speaks only for the second call: a matching key is
    // accepted silently.
    EXPECT_TRUE(logs().empty());

    EXPECT_FALSE(impl->coordPinOk(Bytes(32, 0x22)));
    // The error names the pin file, so that the user can tell which stored key the refusal comes
    // from.
    EXPECT_NE(impl->lastError.find("coordinator.known"), std::string::npos);
    // The pinned key less one byte: a matching prefix is not enough.
    EXPECT_FALSE(impl->coordPinOk(Bytes(31, 0x11)));
}

TEST_F(PinFiles, CoordinatorEntriesSortByteWiseAndMovedCoordinatorIsPinnedAfresh) {
    impl->srv.IP = {10, 0, 0, 10};
    ASSERT_TRUE(impl->coordPinOk(Bytes(32, 0x0a)));
    // Pins are kept per address, so the same engine takes a different key once the address
    // changes, and the earlier entry stays in the file.
    impl->srv.IP = {10, 0, 0, 1};
    ASSERT_TRUE(impl->coordPinOk(Bytes(32, 0x01)));
    const Bytes plain = open("coordinator.known", "OVKC", identity);
    ASSERT_EQ(be(plain, 0, 4), 2u);
    // '0' sorts before ':', so 10.0.0.10:3457 comes first.
    EXPECT_EQ(std::string(plain.begin() + 6, plain.begin() + 20), "10.0.0.10:3457");
    // The first entry takes 2 + 14 + 32 = 48 bytes after the count and ends at 52. Two bytes of
    // length follow, so the second address starts at 54.
    EXPECT_EQ(std::string(plain.begin() + 6 + 14 + 32 + 2, plain.begin() + 6 + 14 + 32 + 2 + 13),
              "10.0.0.1:3457");
    EXPECT_TRUE(impl->coordPinned());
}

TEST_F(PinFiles, CorruptCoordinatorFileIsStartedAfresh) {
    // 40 bytes are more than the 33-byte minimum, so the file is refused for its content and not
    // for its length.
    writeText(dir.file("coordinator.known"), std::string(40, 'x'));
    EXPECT_TRUE(impl->coordPinOk(Bytes(32, 0x11)));
    const auto lines = logs();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "coordinator.known: не расшифровывается (битый файл или чужая личность) "
                        "— будет создан заново");
    EXPECT_EQ(open("coordinator.known", "OVKC", identity).size(), 51u);
}

TEST_F(PinFiles, UnwritableCoordinatorFileStillAccepts) {
    // A folder at the temporary file's path makes the save fail. Unlike taking away write
    // permission, this also works when the tests run as root.
    ASSERT_EQ(::mkdir(dir.file("coordinator.known.tmp").c_str(), 0700), 0);
    EXPECT_TRUE(impl->coordPinOk(Bytes(32, 0x11)));
    EXPECT_TRUE(logged("coordinator pin: не удалось записать " + dir.file("coordinator.known")));
    // The key was accepted for this session, but a pin that could not be stored does not count as
    // pinned.
    EXPECT_FALSE(impl->coordPinned());
}

TEST_F(PinFiles, NoStateFolderMeansNoCoordinatorPinning) {
    // With no folder there is nowhere to keep a pin. That is treated as a normal setup: the key is
    // accepted and no line is logged.
    impl->cfg.StateDir.clear();
    EXPECT_TRUE(impl->coordPinOk(Bytes(32, 0x11)));
    EXPECT_FALSE(impl->coordPinned());
    EXPECT_TRUE(logs().empty());
}

// The root is SHA-256 over a length byte and each value, then a length byte
// and each key: here 216 bytes, hashed outside the library.
TEST(SessionRoot, HashesLengthPrefixedValuesAndKeys) {
    // 4 * (1 + 20) + 4 * (1 + 32) = 84 + 132 = 216 bytes. Every value and key has its own fill
    // byte, so a changed order would change the hash.
    const std::vector<Bytes> dh = {Bytes(20, 1), Bytes(20, 2), Bytes(20, 3), Bytes(20, 4)};
    const std::vector<Bytes> keys = {Bytes(32, 5), Bytes(32, 6), Bytes(32, 7), Bytes(32, 8)};
    EXPECT_EQ(hex(sessionRootX(dh, keys)),
              "9e9ec50292434414040f6e070cd58d1181946293cd05d93fe9b76e8a8664dd46");
    // Unsuitable input, here a single key of 31 bytes, gives an empty root instead of a hash, so
    // callers can tell failure by the size.
    EXPECT_TRUE(sessionRootX(dh, {Bytes(31, 5)}).empty());
}

}  // namespace
}  // namespace orvix::test
