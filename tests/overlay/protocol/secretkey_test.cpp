/*
 * Checks the text form of a secret key, which packs an IPv4 address, a four-byte password and a
 * checksum into 18 hex digits. Decoding accepts two layouts and loose spacing and case, while
 * encoding is strict about its input. Both directions report failure through an error text and
 * leave the caller's output as it was.
 */
#include "overlay/protocol/secretkey.h"

#include <gtest/gtest.h>

namespace orvix {
namespace {

// Made with the deployment's address mask (5a c3 17 9e).
constexpr const char* kCurrent = "5e0badc0de91c36699";  // 203.0.113.7, 0badc0de
constexpr const char* kLegacy = "91c366990badc0defd";   // the same pair, legacy layout

TEST(SecretKey, ChecksumIsCrc8Smbus) {
    const char check[] = "123456789";
    // The length 9 leaves out the terminating NUL; 0xF4 is the published check value for these
    // nine digits.
    EXPECT_EQ(secretKeyCrc8(reinterpret_cast<const std::uint8_t*>(check), 9), 0xF4);
}

TEST(SecretKey, SelfTestPasses) {
    std::string error = "stale";
    EXPECT_TRUE(secretKeySelfTest(error)) << error;
}

TEST(SecretKey, DecodesBothLayoutsAndLooseWriting) {
    const char* texts[] = {
        kCurrent,
        "5E0B ADC0 DE91\tC366 99\r\n",
        " 5e0badc0de91c36699\v\f",
        kLegacy,
        "91C3 6699 0BAD C0DE FD",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        SecretKey key;
        // The old text must be gone after a success, so the error string starts out non-empty.
        std::string error = "stale";
        ASSERT_TRUE(decodeSecretKey(text, key, error)) << error;
        EXPECT_EQ(error, "");
        EXPECT_EQ(key.Address, "203.0.113.7");
        EXPECT_EQ(key.Password, "0badc0de");
        // The key holds no port; dialAddress() adds 3457.
        EXPECT_EQ(key.dialAddress(), "203.0.113.7:3457");
    }
}

TEST(SecretKey, DecoderErrorsKeepThePreviousKey) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "not a hex string"},
        {" \t\r\n", "not a hex string"},
        {"5e0badc0de91c3669g", "not a hex string"},
        {"5e0badc0-de91c36699", "not a hex string"},
        {"0x5e0badc0de91c36699", "not a hex string"},
        {"5e0badc0de91c3669\xc3\xa9", "not a hex string"},
        {"5e0badc0de91c3669", "not a hex string"},        // 17 digits
        {"5e0badc0de91c366", "not 18 hex characters"},    // 16 digits
        {"5e0badc0de91c3669900", "not 18 hex characters"},  // 20 digits
        {"5f0badc0de91c36699", "checksum mismatch"},      // byte 0 altered
        {"dc0badc0de5ac3179e", "address is 0.0.0.0"},     // current layout
        {"5ac3179e0badc0dee0", "address is 0.0.0.0"},     // legacy layout
        // Passes both checksums; the current reading (address 0.0.0.0) wins
        // and the legacy one is not tried.
        {"000000000b5ac3179e", "address is 0.0.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A filled key shows up any partial write made before the decoder gives up.
        SecretKey key{"1.2.3.4", "01234567"};
        std::string error;
        EXPECT_FALSE(decodeSecretKey(c.text, key, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(key.Address, "1.2.3.4");
        EXPECT_EQ(key.Password, "01234567");
    }
}

TEST(SecretKey, EncoderRoundTrips) {
    // Password case is lost on the way: the decoder returns lower case. Zero bytes within an
    // address are fine as long as the whole address is not zero.
    const struct {
        const char *address, *password, *decodedPassword;
    } cases[] = {
        {"203.0.113.7", "0badc0de", "0badc0de"},
        {"255.255.255.255", "FFFFFFFF", "ffffffff"},
        {"0.0.0.1", "00000000", "00000000"},
        {"10.0.0.0", "AbCdEf12", "abcdef12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        std::string text, error;
        ASSERT_TRUE(encodeSecretKey(SecretKey{c.address, c.password}, text, error)) << error;
        EXPECT_EQ(text.size(), secretKeyLen);
        SecretKey key;
        ASSERT_TRUE(decodeSecretKey(text, key, error)) << error;
        EXPECT_EQ(key.Address, c.address);
        EXPECT_EQ(key.Password, c.decodedPassword);
        // Encoding the decoded key, now with a lower-case password, must give the same text, so
        // the case of the input has no effect on it.
        std::string again;
        ASSERT_TRUE(encodeSecretKey(key, again, error));
        EXPECT_EQ(again, text);
    }
}

TEST(SecretKey, EncoderRefusals) {
    // The address must be a plain dotted quad: four parts up to 255, with no leading zero, empty
    // part or trailing space. The last row is wrong in both fields and fixes which error is
    // reported.
    const struct {
        const char *address, *password, *error;
    } cases[] = {
        {"0.0.0.0", "0badc0de", "address must be an IPv4 address"},
        {"203.0.113.07", "0badc0de", "address must be an IPv4 address"},
        {"203.0.113", "0badc0de", "address must be an IPv4 address"},
        {"203.0.113.7.1", "0badc0de", "address must be an IPv4 address"},
        {"203.0.113.7 ", "0badc0de", "address must be an IPv4 address"},
        {"203.0.113.256", "0badc0de", "address must be an IPv4 address"},
        {"203..113.7", "0badc0de", "address must be an IPv4 address"},
        {"203.0.113.7", "0badc0d", "password must be eight hex characters"},
        {"203.0.113.7", "0badc0de1", "password must be eight hex characters"},
        {"203.0.113.7", "0badc0dg", "password must be eight hex characters"},
        {"1.2.3.0400", "bad", "address must be an IPv4 address"},  // address first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " / " + c.password);
        std::string text = "untouched", error;
        EXPECT_FALSE(encodeSecretKey(SecretKey{c.address, c.password}, text, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(text, "untouched");
    }
}

}  // namespace
}  // namespace orvix
