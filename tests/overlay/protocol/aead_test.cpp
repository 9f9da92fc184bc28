/*
 * Checks authenticated encryption in both directions: sealing must give exact published bytes, and
 * opening must return the plaintext or refuse. The first test runs a table of hex vectors through
 * sealAead and feeds each result straight into openAead. The second seals one message and then
 * varies a single input per attempt, watching both the return value and what happens to the output
 * buffer.
 */
#include "overlay/protocol/aead.h"

#include <gtest/gtest.h>

#include "tests/overlay/protocol/hex.h"

namespace orvix {
namespace {

using test::bytesOf;
using test::hex;
using test::unhex;

// All fields but the name are hex text, decoded by unhex when the case runs. Ciphertext and tag
// are kept apart here, while sealAead returns them as one buffer with the tag last.
struct GcmCase {
    const char* name;
    const char* key;
    const char* nonce;
    const char* aad;
    const char* plaintext;
    const char* ciphertext;
    const char* tag;
};

// Test cases 13 to 16 of "The Galois/Counter Mode of Operation" (McGrew,
// Viega), the AES-256 ones with 96-bit IVs.
const GcmCase kGcmCases[] = {
    {"13", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"14", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
     "49a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
     "56828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
     "49a6b525b16aedf5aa0de657ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
     "56828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(Aead, GcmSpecificationVectors) {
    for (const GcmCase& c : kGcmCases) {
        SCOPED_TRACE(c.name);
        const Bytes key = unhex(c.key), nonce = unhex(c.nonce), aad = unhex(c.aad);
        const Bytes plain = unhex(c.plaintext);
        const Bytes sealed = sealAead(key, nonce, aad.data(), aad.size(), plain.data(), plain.size());
        EXPECT_EQ(hex(sealed), std::string(c.ciphertext) + c.tag);
        // Starts with stale bytes, so the comparison below also proves that opening replaces the
        // old content instead of appending to it.
        Bytes opened{1, 2, 3};
        EXPECT_TRUE(openAead(key, nonce, aad.data(), aad.size(), sealed.data(), sealed.size(), opened));
        EXPECT_EQ(opened, plain);
    }
}

TEST(Aead, RefusalsLeaveOrEmptyTheOutput) {
    const Bytes key(32, 0x17), nonce(12, 0x29), aad = bytesOf("header");
    const Bytes plain = bytesOf("device id file");
    const Bytes sealed = sealAead(key, nonce, aad.data(), aad.size(), plain.data(), plain.size());
    // The 14-byte message seals to 30 bytes: ciphertext at 0 to 13, tag at 14 to 29. The flip
    // positions below rely on this layout.
    ASSERT_EQ(sealed.size(), plain.size() + 16);

    Bytes out = bytesOf("previous");
    EXPECT_FALSE(openAead(key, nonce, aad.data(), aad.size(), sealed.data(), 15, out));
    EXPECT_EQ(out, bytesOf("previous")) << "too short: the output is not touched";

    // Null pointers with zero lengths are accepted, and the result is the tag alone. Opening it
    // succeeds with an empty output, so only the return value tells this from a failed check.
    const Bytes empty = sealAead(key, nonce, nullptr, 0, nullptr, 0);
    ASSERT_EQ(empty.size(), 16u);
    EXPECT_TRUE(openAead(key, nonce, nullptr, 0, empty.data(), empty.size(), out));
    EXPECT_TRUE(out.empty());

    struct Tamper {
        const char* name;
        Bytes nonce;
        Bytes aad;
        std::size_t flip;  // index into the sealed bytes, or npos
    };
    // Each entry changes one thing and keeps the rest valid, so a refusal can be pinned to that
    // input.
    const Tamper tampers[] = {
        {"ciphertext byte", nonce, aad, 3},
        {"tag byte", nonce, aad, sealed.size() - 1},
        {"other nonce", Bytes(12, 0x2a), aad, std::string::npos},
        {"other additional data", nonce, bytesOf("headex"), std::string::npos},
    };
    for (const Tamper& t : tampers) {
        SCOPED_TRACE(t.name);
        Bytes input = sealed;
        if (t.flip != std::string::npos) input[t.flip] ^= 0x01;
        // Refilled each round, because the previous refusal left it empty and would hide a missing
        // clear.
        out = bytesOf("previous");
        EXPECT_FALSE(openAead(key, t.nonce, t.aad.data(), t.aad.size(), input.data(), input.size(), out));
        EXPECT_TRUE(out.empty());
    }

    // A wrong key or nonce length is reported by an empty result, which cannot be mistaken for
    // success since a sealed message holds at least the 16 tag bytes.
    EXPECT_TRUE(sealAead(Bytes(31, 1), nonce, nullptr, 0, plain.data(), plain.size()).empty());
    EXPECT_TRUE(sealAead(key, Bytes(16, 1), nullptr, 0, plain.data(), plain.size()).empty());
}

}  // namespace
}  // namespace orvix
