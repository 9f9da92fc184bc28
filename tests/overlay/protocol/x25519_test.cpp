/*
 * Tests X25519 at two levels: x25519Core, the bare scalar multiplication, against published
 * vectors, and the key functions that build, check and use an X25519Key. The agreed secret is the
 * SHA-1 of the raw X25519 result, 20 bytes long. Failures return false, leave the output alone and
 * set a text kept per thread. A platform implementation with functions of the same shape serves as
 * a cross-check on generated keys and random peer values.
 */
#include "overlay/protocol/x25519.h"

#include <thread>

#include <gtest/gtest.h>

#include "overlay/protocol/crypto.h"
#include "overlay/protocol/platform_x25519.h"
#include "tests/overlay/protocol/hex.h"

namespace orvix {
namespace {

using test::hex;
using test::unhex;

// The text must hold exactly 64 hex digits: the copy writes as many bytes as unhex returns into a
// fixed array of 32.
X25519Bytes key32(const char* text) {
    const Bytes b = unhex(text);
    X25519Bytes out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

// Derives a public key through x25519Core alone, so that what the key functions store is compared
// with a separate computation. X25519Bytes{9} is the base point: coordinates are little-endian, so
// the first byte is 9 and the others are zero.
X25519Bytes ourPublic(const X25519Bytes& priv) {
    X25519Bytes pub{};
    x25519Core(pub, priv, X25519Bytes{9});
    return pub;
}

// RFC 7748 section 5.2; the second u-coordinate has its top bit set.
TEST(X25519, Rfc7748SingleSteps) {
    const struct {
        const char *scalar, *u, *out;
    } cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const auto& c : cases) {
        X25519Bytes out{};
        x25519Core(out, key32(c.scalar), key32(c.u));
        EXPECT_EQ(hex(out), c.out);
    }
}

TEST(X25519, Rfc7748Iterations) {
    X25519Bytes k{9}, u{9};
    for (int i = 1; i <= 1000; ++i) {
        X25519Bytes next{};
        x25519Core(next, k, u);
        // The old scalar becomes the next coordinate, so this assignment has to come before k is
        // overwritten.
        u = k;
        k = next;
        if (i == 1) {
            EXPECT_EQ(hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// RFC 7748 section 6.1, through the key functions.
TEST(X25519, Rfc7748AgreementAndSelfTest) {
    EXPECT_EQ(x25519SelfTestErr(), "");
    EXPECT_TRUE(x25519SelfTest());
    X25519Key alice, bob;
    const X25519Bytes alicePub = key32("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    const X25519Bytes bobPub = key32("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    // x25519FromPair derives the public key itself and refuses a mismatch, so success here also
    // checks both published public keys.
    ASSERT_TRUE(x25519FromPair(key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"),
                               alicePub, alice));
    ASSERT_TRUE(x25519FromPair(key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"),
                               bobPub, bob));
    Bytes a, b;
    ASSERT_TRUE(x25519Shared(alice, bobPub, a));
    ASSERT_TRUE(x25519Shared(bob, alicePub, b));
    // This is the raw shared value from the RFC; x25519Shared returns its SHA-1, hence the hash in
    // the comparison.
    const Bytes k = unhex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(a, sha1(k.data(), k.size()));
    EXPECT_EQ(a, b);
}

TEST(X25519, GeneratedPairsAgree) {
    X25519Key a, b;
    ASSERT_TRUE(x25519Generate(a));
    ASSERT_TRUE(x25519Generate(b));
    EXPECT_TRUE(a.valid);
    EXPECT_EQ(a.Pub, ourPublic(a.priv));
    Bytes ab, ba;
    ASSERT_TRUE(x25519Shared(a, b.Pub, ab));
    ASSERT_TRUE(x25519Shared(b, a.Pub, ba));
    EXPECT_EQ(ab.size(), 20u);
    EXPECT_EQ(ab, ba);
}

TEST(X25519, FailuresKeepTheRecordAndSetTheText) {
    X25519Key key;
    ASSERT_TRUE(x25519Generate(key));
    const X25519Key before = key;
    X25519Bytes wrongPub = key.Pub;
    wrongPub[7] ^= 0x10;
    // The same key supplies the private half and is the output, so a write made before the check
    // would damage it. One flipped bit in the public half is enough for a refusal.
    EXPECT_FALSE(x25519FromPair(key.priv, wrongPub, key));
    EXPECT_EQ(x25519LastError(), "pub does not match priv");
    EXPECT_EQ(key.Pub, before.Pub);

    // A copy is cleared so that key itself stays usable for the successful call further down.
    X25519Key cleared = key;
    cleared.clear();
    Bytes out{1, 2, 3};
    EXPECT_FALSE(x25519Shared(cleared, before.Pub, out));
    EXPECT_EQ(x25519LastError(), "key not valid");
    EXPECT_EQ(out, (Bytes{1, 2, 3}));

    ASSERT_TRUE(x25519Shared(key, before.Pub, out));
    EXPECT_EQ(x25519LastError(), "") << "a success empties the text";
}

// Points of small order make X25519 zero for every scalar, so the shared
// secret would be public; each is refused.
TEST(X25519, LowOrderPeerKeysAreRefused) {
    // Coordinates are taken modulo p, so the encodings of p and p + 1 stand for 0 and 1. They have
    // to be caught although their bytes differ from the first two rows.
    const char* lowOrder[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p, i.e. 0
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1
    };
    X25519Key key;
    ASSERT_TRUE(x25519Generate(key));
    for (const char* pub : lowOrder) {
        SCOPED_TRACE(pub);
        // The marker byte shows that a refused agreement writes nothing to the output.
        Bytes out{7};
        EXPECT_FALSE(x25519Shared(key, key32(pub), out));
        EXPECT_EQ(x25519LastError(), "low-order peer key (all-zero shared secret)");
        EXPECT_EQ(out, Bytes{7});
    }
}

TEST(X25519, PrivateKeyIsStoredUnclamped) {
    X25519Bytes priv = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    // Sets bits that clamping removes. Byte 0 is 0x77 and clamps to 0x70; byte 31 goes from 0x2a
    // to 0xaa and clamps to 0x6a.
    priv[0] |= 0x07;
    priv[31] |= 0x80;
    X25519Bytes clamped = priv;
    clamped[0] &= 248;
    clamped[31] = static_cast<std::uint8_t>((clamped[31] & 127) | 64);
    X25519Key key;
    // The public key of the clamped scalar is accepted for the unclamped one, since both give the
    // same point. The stored private bytes must still be those passed in.
    ASSERT_TRUE(x25519FromPair(priv, ourPublic(clamped), key));
    EXPECT_EQ(key.priv, priv);
}

TEST(X25519, LastErrorIsPerThread) {
    X25519Key empty;
    Bytes out;
    // A default-constructed key is not valid, so this leaves an error text on the main thread.
    ASSERT_FALSE(x25519Shared(empty, X25519Bytes{9}, out));
    std::thread other([] {
        X25519Key key;
        // A success empties the text, but only that of this thread; the main thread's message has
        // to survive it.
        EXPECT_TRUE(x25519Generate(key));
        EXPECT_EQ(x25519LastError(), "");
    });
    other.join();
    EXPECT_EQ(x25519LastError(), "key not valid");
}

// OpenSSL's X25519 as a second implementation: its generated pairs, and its
// agreement with our public keys and with random u-coordinates (including
// ones with the top bit set or at or above p).
TEST(X25519, MatchesThePlatformImplementation) {
    EXPECT_EQ(platformX25519SelfTestErr(), "");
    for (int i = 0; i < 64; ++i) {
        SCOPED_TRACE(i);
        X25519Key platform;
        ASSERT_TRUE(platformX25519Generate(platform)) << platformX25519LastError();
        // The platform's public key must equal the one x25519Core derives from the same private
        // bytes.
        EXPECT_EQ(platform.Pub, ourPublic(platform.priv));

        X25519Key ours;
        ASSERT_TRUE(x25519Generate(ours));
        Bytes viaPlatform, viaOurs;
        // Each side uses its own private key and the other's public key, so equal results show
        // that the curve arithmetic and the final hash both match.
        ASSERT_TRUE(platformX25519Shared(platform, ours.Pub, viaPlatform));
        ASSERT_TRUE(x25519Shared(ours, platform.Pub, viaOurs));
        EXPECT_EQ(viaOurs, viaPlatform);

        const Bytes random = randomBytes(32);
        X25519Bytes u{};
        std::copy(random.begin(), random.end(), u.begin());
        // The top bit is no part of the coordinate and must be ignored by both sides. It is set in
        // every fourth round; the p + 9 value is used in rounds 1, 17, 33 and 49, so the two never
        // meet.
        if (i % 4 == 0) u[31] |= 0x80;
        // p + 9, a non-canonical form of the base point.
        if (i % 16 == 1) u = key32("f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
        X25519Key samePriv;
        // Carries the platform's private key over to our implementation, so both multiply the same
        // scalar by the same u.
        ASSERT_TRUE(x25519FromPair(platform.priv, platform.Pub, samePriv));
        ASSERT_TRUE(platformX25519Shared(platform, u, viaPlatform));
        ASSERT_TRUE(x25519Shared(samePriv, u, viaOurs));
        EXPECT_EQ(viaOurs, viaPlatform) << hex(u);
    }
}

TEST(X25519, PlatformPathTexts) {
    X25519Key noHandle;
    // These are made-up bytes, not a matching pair. platformX25519FromPair still accepts them,
    // unlike x25519FromPair, but the record gets no handle and cannot be used for an agreement.
    ASSERT_TRUE(platformX25519FromPair(X25519Bytes{1}, X25519Bytes{2}, noHandle));
    Bytes out;
    EXPECT_FALSE(platformX25519Shared(noHandle, X25519Bytes{9}, out));
    EXPECT_EQ(platformX25519LastError(), "key not valid (no CNG handle)");

    X25519Key key;
    ASSERT_TRUE(platformX25519Generate(key));
    EXPECT_FALSE(platformX25519Shared(key, X25519Bytes{}, out));
    // rfind with position 0 tests for a prefix. The text ends in eight more characters, whose
    // value is left open; only their number is checked.
    EXPECT_EQ(platformX25519LastError().rfind("derive failed st=", 0), 0u);
    EXPECT_EQ(platformX25519LastError().size(), std::string("derive failed st=").size() + 8);
}

}  // namespace
}  // namespace orvix
