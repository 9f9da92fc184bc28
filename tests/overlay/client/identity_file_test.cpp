/*
 * Exercises loadOrCreateIdentity, which keeps an X25519 key pair in the encrypted file
 * identity.key. Tests seal a known pair or a damaged variant under the key of host-a, call load(),
 * and check the returned pair, the error and the file. Content that cannot be accepted is replaced
 * by a new pair without a message, whereas a file that cannot be read is an error and stays. The
 * station and console programs open the same file but treat a missing fingerprint and the stored
 * public half differently.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "overlay/client/sealed_file.h"
#include "overlay/protocol/aead.h"
#include "overlay/protocol/deployment.h"
#include "overlay/protocol/x25519.h"
#include "tests/overlay/client/machine_fixture.h"
#include "tests/overlay/protocol/hex.h"

namespace orvix::testing {
namespace {

using Key32 = std::array<std::uint8_t, 32>;

// Multiplies the private key with the X25519 base point, whose first byte is 9 and the rest zero.
// Tests use it to check that a public half belongs to its private half.
Key32 publicOf(const Key32& priv) {
    X25519Bytes pub{}, base{9};
    x25519Core(pub, priv, base);
    return pub;
}

// A known pair, sealed as the identity file of the given machine.
struct StoredPair {
    Key32 priv{};
    Key32 pub{};
    StoredPair() {
        // The private key is the bytes 1 to 32, the same as in the externally sealed file. The
        // public half is computed from it, so the pair is consistent.
        for (std::size_t i = 0; i < 32; ++i) priv[i] = static_cast<std::uint8_t>(i + 1);
        pub = publicOf(priv);
    }
    // The private half takes bytes 0 to 31 and the public half 32 to 63, the order in which the
    // file stores them. Cases below edit the plaintext at these offsets.
    Bytes plaintext() const {
        Bytes p(priv.begin(), priv.end());
        p.insert(p.end(), pub.begin(), pub.end());
        return p;
    }
};

// Accepts plaintext of any length and content, so tests can produce files that authenticate but
// hold an unusable pair.
Bytes sealedIdentity(const Bytes& key, const Bytes& plaintext) {
    return sealedStateFile(key, kIdentityHeader, plaintext);
}

class Identity : public MachineFixture {
protected:
    bool load() {
        // Cleared first, so keys left over from an earlier load cannot satisfy a later comparison.
        priv.fill(0);
        pub.fill(0);
        return configIn(stateDir.path()).loadOrCreateIdentity(priv, pub, error);
    }
    std::string path() const { return configIn(stateDir.path()).identityPath(); }

    Key32 priv{}, pub{};
    std::string error;
    StoredPair stored;
};

TEST_F(Identity, FirstRunStoresAPairThatLaterRunsOpen) {
    ASSERT_TRUE(load()) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(publicOf(priv), pub);
    const Bytes file = readBytes(path());
    // 8 header bytes, 12 nonce bytes, 64 key bytes and a 16-byte tag make 100.
    ASSERT_EQ(file.size(), 100u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{'O', 'V', 'I', 'K', 1, 1, 0, 0}));
    // Nonce at 8..19, then private and public key sealed with the header as
    // additional data, the tag at 84..99.
    Bytes plain;
    // Bypasses openIdentityFile to check the layout on its own. The 80 bytes from offset 20 are
    // both encrypted keys and the tag.
    ASSERT_TRUE(openAead(fileKeyFor("host-a"), Bytes(file.begin() + 8, file.begin() + 20),
                         file.data(), 8, file.data() + 20, 80, plain));
    Bytes pair(priv.begin(), priv.end());
    pair.insert(pair.end(), pub.begin(), pub.end());
    EXPECT_EQ(plain, pair);

    // load() clears priv and pub, so the first pair has to be copied before the second run.
    const Key32 firstPriv = priv, firstPub = pub;
    ASSERT_TRUE(load());
    EXPECT_EQ(priv, firstPriv);
    EXPECT_EQ(pub, firstPub);
    EXPECT_EQ(readBytes(path()), file);  // not rewritten
}

// An identity file sealed outside the library (tests/vectors/make_vectors.py)
// under the file key of "hostname:host-a", nonce 10..1b, around the pair
// whose private half is 01..20.
TEST_F(Identity, OpensAFileSealedOutsideTheLibrary) {
    const Bytes file = test::unhex(
        "4f56494b01010000101112131415161718191a1bdcd63cb399364c2d7c5a8ebafd70f0cdef00c3193f8f61c465"
        "78542b14051fe38c287adcb8af8d7d0c839a7c4835d6c2d13c9514d939560ada53296da16c24996eaf8f55b91c"
        "3180126d72967d83ace8");
    // Catches a slip in the hex text early; the loader would silently replace a file of the wrong
    // size.
    ASSERT_EQ(file.size(), 100u);
    ASSERT_TRUE(writeFile(path(), file));
    ASSERT_TRUE(load()) << error;
    EXPECT_EQ(test::hex(priv), "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
    EXPECT_EQ(test::hex(pub), "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c");
    EXPECT_EQ(readBytes(path()), file);  // opened as it was, not replaced
}

TEST_F(Identity, OpensAStoredPair) {
    ASSERT_TRUE(writeFile(path(), sealedIdentity(fileKeyFor("host-a"), stored.plaintext())));
    ASSERT_TRUE(load());
    EXPECT_EQ(priv, stored.priv);
    EXPECT_EQ(pub, stored.pub);
}

TEST_F(Identity, CreatesAMissingStateDirPrivately) {
    const std::string state = stateDir.file("new/Tarvex");
    ASSERT_TRUE(configIn(state).loadOrCreateIdentity(priv, pub, error)) << error;
    EXPECT_EQ(modeOf(state), 0700u);
    EXPECT_EQ(modeOf(state + "/identity.key"), 0600u);
}

// There is no expected message, in contrast to the device id cases, because an unusable identity
// is replaced without one.
struct ReplaceCase {
    const char* name;
    Bytes (*make)(const StoredPair& pair);
};

Bytes withByte(Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
}

Bytes goodFile(const StoredPair& p) { return sealedIdentity(fileKeyFor("host-a"), p.plaintext()); }

// Most entries break the envelope: a foreign key, a header byte, the size or the ciphertext, which
// covers 20 to 83. Setting byte 3 to 'D' turns OVIK into OVID, the magic of device.id, so one kind
// of state file must not pass for the other.
const ReplaceCase kReplaceCases[] = {
    {"other_machine", [](const StoredPair& p) { return sealedIdentity(fileKeyFor("host-b"), p.plaintext()); }},
    {"reserved_byte_set", [](const StoredPair& p) { return withByte(goodFile(p), 6, 1); }},
    {"version_2", [](const StoredPair& p) { return withByte(goodFile(p), 4, 2); }},
    {"algorithm_2", [](const StoredPair& p) { return withByte(goodFile(p), 5, 2); }},
    {"bad_magic", [](const StoredPair& p) { return withByte(goodFile(p), 3, 'D'); }},
    {"size_99", [](const StoredPair& p) { Bytes b = goodFile(p); b.pop_back(); return b; }},
    {"size_101", [](const StoredPair& p) { Bytes b = goodFile(p); b.push_back(0); return b; }},
    {"ciphertext_changed", [](const StoredPair& p) { return withByte(goodFile(p), 50, 0x5a); }},
    {"zero_private_key",
     [](const StoredPair& p) {
         // The file is sealed correctly, so authentication succeeds and the loader has to notice
         // the all-zero private key in the content.
         Bytes plain = p.plaintext();
         std::fill(plain.begin(), plain.begin() + 32, 0);
         return sealedIdentity(fileKeyFor("host-a"), plain);
     }},
    {"public_key_of_another_pair",
     [](const StoredPair& p) {
         Bytes plain = p.plaintext();
         // Offset 32 is the first byte of the public half. The private key is still good, and only
         // a comparison with the computed public half reveals the mismatch.
         plain[32] ^= 1;
         return sealedIdentity(fileKeyFor("host-a"), plain);
     }},
    {"empty", [](const StoredPair&) { return Bytes{}; }},
};

class IdentityReplaces : public Identity, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(IdentityReplaces, SilentlyWithANewPair) {
    ASSERT_TRUE(writeFile(path(), GetParam().make(stored)));
    ASSERT_TRUE(load());
    EXPECT_EQ(error, "");
    EXPECT_NE(priv, stored.priv);
    EXPECT_EQ(publicOf(priv), pub);
    const Bytes file = readBytes(path());
    ASSERT_EQ(file.size(), 100u);
    Bytes plain;
    // The stored private key must be the one returned, or the next run would come up with another
    // identity.
    ASSERT_TRUE(openStateFile(fileKeyFor("host-a"), file, plain));
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 32), Bytes(priv.begin(), priv.end()));
}

INSTANTIATE_TEST_SUITE_P(Cases, IdentityReplaces, ::testing::ValuesIn(kReplaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Replacing a file that merely cannot be read would lose its key pair for good, so the loader has
// to fail and leave both the link and its target alone.
TEST_F(Identity, UnreadableFileIsAnErrorAndStays) {
    const Bytes good = goodFile(stored);
    plantUnreadable(path(), good);
    EXPECT_FALSE(load());
    EXPECT_EQ(error.rfind("identity.key: open " + path(), 0), 0u) << error;
    EXPECT_TRUE(isLink(path()));
    EXPECT_EQ(readBytes(path() + ".real"), good);
}

TEST_F(Identity, TemporaryThatCannotBeWrittenFails) {
    // A non-empty directory occupies the temporary name, so it cannot be opened as a file.
    ASSERT_TRUE(ensureDir(path() + ".tmp/blocker"));
    EXPECT_FALSE(load());
    EXPECT_EQ(error, "identity.key: could not write " + path() + ".tmp");
    // The pair was made but not stored.
    EXPECT_EQ(publicOf(priv), pub);
    // load() zeroes the key beforehand, so a nonzero value shows that a pair was generated before
    // the save failed.
    EXPECT_NE(priv, Key32{});
}

TEST_F(Identity, StationWithoutFingerprintSealsUnderTheEmptyText) {
    useHost("");
    ASSERT_TRUE(load()) << error;
    Bytes plain;
    ASSERT_TRUE(openStateFile(deviceFileKey(""), readBytes(path()), plain));
    const Key32 first = priv;
    // The second run has to derive the same key and open the stored pair instead of replacing it.
    ASSERT_TRUE(load());
    EXPECT_EQ(priv, first);
}

TEST_F(Identity, ConsoleWithoutFingerprintHasNoIdentity) {
    useHost("");
    setClientProgram(ClientProgram::Console);
    EXPECT_FALSE(load());
    EXPECT_EQ(error, "identity.key: no machine fingerprint available");
    // The console must stop before it writes a file that is tied to no machine.
    EXPECT_EQ(::access(path().c_str(), F_OK), -1);
}

TEST_F(Identity, ConsoleRebuildsThePairFromThePrivateHalf) {
    setClientProgram(ClientProgram::Console);
    const Bytes privOnly(stored.priv.begin(), stored.priv.end());
    ASSERT_TRUE(writeFile(path(), sealedIdentity(fileKeyFor("host-a"), privOnly)));
    // 8 + 12 + 32 + 16 bytes: the file holds the private half alone, and the console computes the
    // public one.
    ASSERT_EQ(readBytes(path()).size(), 68u);
    ASSERT_TRUE(load());
    EXPECT_EQ(priv, stored.priv);
    EXPECT_EQ(pub, stored.pub);

    Bytes wrongPub = stored.plaintext();
    // Offset 40 is byte 8 of the public half. The station replaces a file with such a mismatch,
    // but the console keeps the private key and computes the public half anew.
    wrongPub[40] ^= 1;
    ASSERT_TRUE(writeFile(path(), sealedIdentity(fileKeyFor("host-a"), wrongPub)));
    ASSERT_TRUE(load());
    EXPECT_EQ(priv, stored.priv);
    EXPECT_EQ(pub, stored.pub);
}

// The bytes reader and writer are the file's own: what the loader stores
// opens to the pair it returned, and a sealed pair loads as it was.
TEST_F(Identity, BytesReaderAndWriterAreTheFiles) {
    ASSERT_TRUE(load()) << error;
    X25519Key opened;
    ASSERT_TRUE(openIdentityFile(fileKeyFor("host-a"), readBytes(path()), opened));
    EXPECT_EQ(opened.priv, priv);
    EXPECT_EQ(opened.Pub, pub);
    EXPECT_FALSE(openIdentityFile(fileKeyFor("host-b"), readBytes(path()), opened));
    // A file key has 32 bytes, so one of 31 must be refused.
    EXPECT_FALSE(openIdentityFile(Bytes(31, 1), readBytes(path()), opened));

    X25519Key pair;
    ASSERT_TRUE(x25519FromPair(stored.priv, stored.pub, pair));
    Bytes file;
    ASSERT_TRUE(sealIdentityFile(fileKeyFor("host-a"), pair, file));
    ASSERT_EQ(file.size(), kIdentityFileSize);
    ASSERT_TRUE(writeFile(path(), file));
    ASSERT_TRUE(load());
    EXPECT_EQ(priv, stored.priv);
    EXPECT_EQ(pub, stored.pub);
    EXPECT_EQ(readBytes(path()), file);  // not rewritten
}

TEST_F(Identity, BothProgramsShareOneFile) {
    // The first load runs as the station and creates the file. The console then has to find it at
    // the same path, derive the same key and return the same private half.
    ASSERT_TRUE(load());
    const Key32 stationPriv = priv;
    setClientProgram(ClientProgram::Console);
    ASSERT_TRUE(load());
    EXPECT_EQ(priv, stationPriv);
}

}  // namespace
}  // namespace orvix::testing
