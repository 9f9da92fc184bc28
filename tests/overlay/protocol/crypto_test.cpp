/*
 * Checks hashes, HMAC, HKDF, tag comparison, Ed25519 verification and random bytes against
 * published vectors and against the edge rules their callers depend on. The vector tests walk a
 * local table: inputs are built as bytes, the function runs, and its result is turned into hex
 * text for comparison, so a mismatch prints readably. Where two functions should agree, such as a
 * chain and repeated single HMACs, one serves as the reference for the other. The tests share no
 * state and can run in any order.
 */
#include "overlay/protocol/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/overlay/protocol/hex.h"

namespace orvix {
namespace {

using test::bytesOf;
using test::hex;
using test::unhex;

TEST(Hashes, KnownDigests) {
    // A null pointer is allowed when the length is zero and must give the digest of empty input.
    EXPECT_EQ(hex(sha256(nullptr, 0)),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const Bytes abc = bytesOf("abc");
    EXPECT_EQ(hex(sha256(abc.data(), abc.size())),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(sha1(abc.data(), abc.size())), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

struct HmacCase {
    const char* name;
    Bytes key;
    Bytes data;
    const char* tag;  // a truncated tag is compared on its length only
};

// RFC 4231 test cases 1 to 7, and the empty key over empty data.
TEST(HmacSha256, Rfc4231) {
    // Cases 6 and 7 use 131-byte keys, longer than SHA-256's 64-byte block, so HMAC must hash the
    // key before using it.
    const HmacCase cases[] = {
        {"1", Bytes(20, 0x0b), bytesOf("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", Bytes(20, 0xaa), Bytes(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"5", Bytes(20, 0x0c), bytesOf("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {"6", Bytes(131, 0xaa), bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", Bytes(131, 0xaa),
         bytesOf("This is a test using a larger than block-size key and a larger than block-size "
                 "data. The key needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {"empty key", Bytes{}, Bytes{},
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const HmacCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes tag = hmacSha256(c.key, c.data);
        ASSERT_EQ(tag.size(), 32u);
        // Case 5 lists 32 hex digits, so just the first 16 of the 32 tag bytes are compared. The
        // other tags have 64 digits and are compared whole.
        EXPECT_EQ(hex(tag).substr(0, std::string(c.tag).size()), c.tag);
        // The overload taking a pointer and a length must agree with the one taking Bytes, also
        // for the last case, where the data is empty.
        EXPECT_EQ(hmacSha256(c.key, c.data.data(), c.data.size()), tag);
    }
}

// The chain under one keyed context against one-shot HMACs, link by link,
// for a short, an empty and a longer-than-a-block key; no links is no key.
TEST(HmacSha256, ChainOfLinks) {
    // The explicit length 14 (10 characters and 4 bytes) keeps the zero bytes; without it the view
    // would end at the first zero.
    const Bytes message = bytesOf(std::string_view("salt label\0\0\0\1", 14));
    for (const Bytes& key : {bytesOf("0123456789abcdef"), Bytes{}, Bytes(131, 0xaa)}) {
        SCOPED_TRACE(hex(key));
        Bytes link = hmacSha256(key, message);
        EXPECT_EQ(hmacSha256Chain(key, message, 1), link);
        // Here link holds link 1; the inner call makes link 2 and the outer one link 3, each keyed
        // the same and fed the previous result.
        link = hmacSha256(key, hmacSha256(key, link));
        EXPECT_EQ(hmacSha256Chain(key, message, 3), link);
        EXPECT_TRUE(hmacSha256Chain(key, message, 0).empty());
        // A negative count must behave like zero and not turn into a huge unsigned number of
        // rounds.
        EXPECT_TRUE(hmacSha256Chain(key, message, -1).empty());
    }
    EXPECT_EQ(hmacSha256Chain(bytesOf("k"), Bytes{}, 1), hmacSha256(bytesOf("k"), Bytes{}));
}

struct HkdfCase {
    const char* name;
    Bytes ikm;
    Bytes salt;
    Bytes info;
    std::size_t length;
    const char* prk;
    const char* okm;
};

// Both ends are included, so range(0x00, 0x0c) gives 13 bytes. The counter is an int because a
// byte counter could never pass 0xff and the loop would not end.
Bytes range(int from, int to) {
    Bytes b;
    for (int v = from; v <= to; ++v) b.push_back(static_cast<std::uint8_t>(v));
    return b;
}

// RFC 5869 test cases 1 to 3 (SHA-256).
TEST(Hkdf, Rfc5869) {
    // Case 2 asks for 82 bytes, which takes three 32-byte blocks with the last one cut to 18, so
    // it covers chaining between blocks.
    const HkdfCase cases[] = {
        {"1", Bytes(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"2", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
         "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"3", Bytes(22, 0x0b), Bytes{}, Bytes{}, 42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const HkdfCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Extract takes the salt first, while deriveKey below takes the key material first. Both
        // are Bytes, so swapping them would still compile.
        const Bytes prk = hkdfExtract(c.salt, c.ikm);
        EXPECT_EQ(hex(prk), c.prk);
        EXPECT_EQ(hex(hkdfExpand(prk, c.info, c.length)), c.okm);
        EXPECT_EQ(hex(deriveKey(c.ikm, c.salt, std::string(c.info.begin(), c.info.end()),
                                c.length)),
                  c.okm);
    }
}

TEST(Hkdf, LengthAndKeyRules) {
    const Bytes ikm = bytesOf("input keying material");
    // HMAC pads a short key with zeros to its block size, so an absent salt and 32 zero bytes must
    // extract the same PRK.
    EXPECT_EQ(hkdfExtract({}, ikm), hkdfExtract(Bytes(32, 0), ikm));

    const Bytes prk = hkdfExtract(bytesOf("salt"), ikm);
    const Bytes info = bytesOf("info");
    EXPECT_TRUE(hkdfExpand({}, info, 32).empty()) << "an empty PRK is never a key";
    // One byte is enough for a PRK: the refusal above is about emptiness, not about a minimum
    // size.
    EXPECT_EQ(hkdfExpand(Bytes{0}, info, 32).size(), 32u);
    EXPECT_TRUE(hkdfExpand(prk, info, 0).empty());

    const Bytes one = hkdfExpand(prk, info, 32);
    // Byte 33 needs a second block, and asking for it must leave the first 32 bytes as they were.
    const Bytes two = hkdfExpand(prk, info, 33);
    ASSERT_EQ(two.size(), 33u);
    EXPECT_EQ(Bytes(two.begin(), two.begin() + 32), one);

    // 255 blocks is the RFC's bound; one byte more would wrap the counter.
    EXPECT_EQ(hkdfExpand(prk, info, HkdfMaxLength).size(), HkdfMaxLength);
    // 255 blocks of 32 bytes are 8160; a request for 8161 returns nothing at all instead of a
    // shortened key.
    EXPECT_TRUE(hkdfExpand(prk, info, HkdfMaxLength + 1).empty());

    // A shorter key is the start of a longer one from the same inputs. Keys that must be
    // independent therefore need different labels or salts, not just different lengths.
    const Bytes full = deriveKey(ikm, bytesOf("s"), "nonce-prefix", 32);
    EXPECT_EQ(deriveKey(ikm, bytesOf("s"), "nonce-prefix", 4), Bytes(full.begin(), full.begin() + 4));
}

TEST(Compare, ConstantTimeEqualAndVerifyTag) {
    const Bytes a = bytesOf("0123456789");
    Bytes b = a;
    EXPECT_TRUE(constantTimeEqual(a.data(), b.data(), a.size()));
    EXPECT_TRUE(constantTimeEqual(nullptr, nullptr, 0));
    // The change sits in the last byte, so a comparison that stopped early would miss it.
    b.back() ^= 1;
    EXPECT_FALSE(constantTimeEqual(a.data(), b.data(), b.size()));

    const Bytes key = bytesOf("key");
    const Bytes tag = hmacSha256(key, a);
    EXPECT_TRUE(verifyTag(key, a, tag));
    Bytes longer = tag;
    // The first 32 bytes still match, so only a length check can refuse this tag. The 31-byte tag
    // below is refused in the same way: verifyTag takes no truncated tags.
    longer.push_back(0);
    EXPECT_FALSE(verifyTag(key, a, longer));
    EXPECT_FALSE(verifyTag(key, a, Bytes(tag.begin(), tag.end() - 1)));
    Bytes wrong = tag;
    wrong[31] ^= 0x80;
    EXPECT_FALSE(verifyTag(key, a, wrong));
}

struct Ed25519Case {
    const char* name;
    const char* publicKey;
    const char* message;
    const char* signature;
    bool valid;
};

// RFC 8032 section 7.1 tests 1 to 3, then each altered in one place.
TEST(Ed25519, Rfc8032AndAlterations) {
    const char* k1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    const char* s1 =
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
        "701cf9b46bd25bf5f0595bbe24655141438e7a100b";
    const char* k2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
    const char* s2 =
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f36"
        "13d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";
    const char* k3 = "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025";
    const char* s3 =
        "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f7"
        "60984dc6594a7c15e9716ed28dc027beceea1ec40a";
    // Changes the first signature byte from 0x92 to 0x93. The string needs a name because the
    // table keeps its c_str() pointer, which must stay valid through the loop.
    const std::string s2flipped = std::string(s2).replace(0, 2, "93");
    // Keys and signatures of the wrong length must yield false like any other mismatch.
    const Ed25519Case cases[] = {
        {"test 1, empty message", k1, "", s1, true},
        {"test 2", k2, "72", s2, true},
        {"test 3", k3, "af82", s3, true},
        {"other message", k2, "73", s2, false},
        {"longer message", k3, "af8200", s3, false},
        {"other key", k3, "72", s2, false},
        {"altered signature", k2, "72", s2flipped.c_str(), false},
        {"short signature", k2, "72", "92a009a9", false},
        {"short key", "3d4017c3", "72", s2, false},
    };
    for (const Ed25519Case& c : cases) {
        const Bytes message = unhex(c.message);
        EXPECT_EQ(verifyEd25519(unhex(c.publicKey), message.data(), message.size(),
                                unhex(c.signature)),
                  c.valid)
            << c.name;
    }
}

TEST(Random, SizesAndFreshness) {
    EXPECT_TRUE(randomBytes(0).empty());
    const Bytes a = randomBytes(32);
    const Bytes b = randomBytes(32);
    ASSERT_EQ(a.size(), 32u);
    // Two honest 32-byte draws coincide with a chance of 1 in 2^256, so equal results mean a
    // constant or repeated source.
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace orvix
