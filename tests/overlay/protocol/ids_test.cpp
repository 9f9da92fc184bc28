/*
 * Pins how MAC addresses, IPv4 addresses, masks and CIDR blocks are turned into integers and back,
 * including which sloppy spellings are accepted. Most tests run a table of texts with the expected
 * verdict and value. Result variables are often preset to a wrong or recognisable value, so a
 * parser that forgets to write them, or writes them on failure, is caught. Lenient and strict
 * parsers are held side by side, because a text may pass one and fail the other.
 */
#include "overlay/protocol/ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvix {
namespace {

TEST(Ids, FormatMac) {
    EXPECT_EQ(formatMac(0), "00:00:00:00:00:00");
    // An id uses the low 48 bits; the 0xFFFF above them must not reach the text.
    EXPECT_EQ(formatMac(0xFFFF02A0B1C2D3E4ull), "02:a0:b1:c2:d3:e4");
    EXPECT_EQ(macFromBytes(macBytes(0x0000123456789ABCull)), 0x0000123456789ABCull);
    EXPECT_EQ(macBytes(0x0000123456789ABCull), (std::array<std::uint8_t, 6>{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}));
}

TEST(Ids, ParseMac) {
    struct Case {
        const char* text;
        bool ok;
        std::uint64_t id;
    };
    // A group is judged by value, not by digit count: "000a" is 0x0a and passes, while "1ff" is
    // 511 and does not fit a byte. Surrounding white space is refused here, unlike in
    // parseMacWithReason.
    const std::vector<Case> cases = {
        {"02:a0:b1:c2:d3:e4", true, 0x02A0B1C2D3E4ull},
        {"02:A0:B1:C2:D3:E4", true, 0x02A0B1C2D3E4ull},
        {"02-a0-b1-c2-d3-e4", true, 0x02A0B1C2D3E4ull},
        {"02-a0:b1-c2:d3-e4", true, 0x02A0B1C2D3E4ull},
        {"a:b:c:d:e:f", true, 0x0A0B0C0D0E0Full},
        {"000a:0:0:0:0:ff", true, 0x0A00000000FFull},
        {"02:a0:b1:c2:d3", false, 0},
        {"02:a0:b1:c2:d3:e4:f5", false, 0},
        {"02::b1:c2:d3:e4", false, 0},
        {"02:a0:b1:c2:d3:", false, 0},
        {"02:a0:b1:c2:d3:1ff", false, 0},
        {"02:a0:b1:c2:d3:g4", false, 0},
        {"02:a0:b1:c2:d3:+4", false, 0},
        {" 02:a0:b1:c2:d3:e4", false, 0},
        {"02:a0:b1:c2:d3:e4\n", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts as the opposite of the expected verdict, so a parser that never sets it fails.
        bool ok = !c.ok;
        EXPECT_EQ(parseMac(c.text, &ok), c.id);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(parseMac(c.text), c.id);
    }
}

TEST(Ids, ParseMacWithReason) {
    struct Case {
        const char* text;
        std::uint64_t id;
        const char* error;
    };
    // The text is trimmed, lowercased and given colons before it is quoted, so "-ZZ" is reported
    // as ":zz". Quotes and control characters are escaped in the message.
    const std::vector<Case> cases = {
        {"  02-A0:b1:c2:d3:e4\r\n", 0x02A0B1C2D3E4ull, ""},
        {"02:a0:b1", 0, "orvix: invalid MAC \"02:a0:b1\""},
        {" 02-a0-b1-c2-d3-ZZ ", 0,
         "orvix: invalid MAC \"02:a0:b1:c2:d3:zz\": group \"zz\" is not a hexadecimal byte"},
        {"02:a0:b1:c2:d3:\"\t", 0, "orvix: invalid MAC \"02:a0:b1:c2:d3:\\\"\": group \"\\\"\" is not a hexadecimal byte"},
        {"0\x01:a0:b1:c2:d3:e4", 0,
         "orvix: invalid MAC \"0\\x01:a0:b1:c2:d3:e4\": group \"0\\x01\" is not a hexadecimal byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        bool ok = false;
        EXPECT_EQ(parseMacWithReason(c.text, error, &ok), c.id);
        // Works because no row expects a valid all-zero MAC; such a row would need its own flag.
        EXPECT_EQ(ok, c.id != 0);
        EXPECT_EQ(error, c.error);
    }
}

TEST(Ids, RandomMacIsLocal) {
    for (int i = 0; i < 32; ++i) {
        std::uint64_t id = randomMac();
        // The shift leaves the top MAC byte and the 16 bits above it, so this also proves that
        // those bits are zero. 0x02 marks a locally administered unicast address.
        EXPECT_EQ(id >> 40, 0x02u);
    }
    EXPECT_NE(randomMac(), randomMac());
}

TEST(Ids, Ipv4Text) {
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t ip;
    };
    // Octets are decimal even with a leading zero: "010" is 10, not octal 8. Spaces and a plus
    // sign may precede a number, but nothing may follow the last one.
    const std::vector<Case> cases = {
        {"192.168.0.1", true, 0xC0A80001u},
        {"010.0.0.1", true, 0x0A000001u},
        {" 10. +0.0.1", true, 0x0A000001u},
        {"10.0.0", false, 0},
        {"256.0.0.1", false, 0},
        {"10.0.0.1 ", false, 0},
        {"10.0.0.1x", false, 0},
        {"10.-1.0.1", false, 0},
        {"10..0.1", false, 0},
        {"99999999999999999999.0.0.1", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A failed parse must leave the caller's value untouched.
        std::uint32_t ip = 0x12345678;
        EXPECT_EQ(parseIpv4(c.text, ip), c.ok);
        EXPECT_EQ(ip, c.ok ? c.ip : 0x12345678u);
    }
    EXPECT_EQ(uintToIp(0xC0A80001u), "192.168.0.1");
}

TEST(Ids, Masks) {
    // Prefixes outside 0 to 32 are clamped. The ends need care, since shifting a 32-bit value by
    // 32 is undefined in C++.
    EXPECT_EQ(maskForPrefix(-5), 0u);
    EXPECT_EQ(maskForPrefix(0), 0u);
    EXPECT_EQ(maskForPrefix(24), 0xFFFFFF00u);
    EXPECT_EQ(maskForPrefix(32), 0xFFFFFFFFu);
    EXPECT_EQ(maskForPrefix(40), 0xFFFFFFFFu);
    EXPECT_EQ(dottedMask(24), "255.255.255.0");
    EXPECT_EQ(dottedMask(0), "0.0.0.0");
    EXPECT_EQ(dottedMask(1), "128.0.0.0");
    EXPECT_EQ(dottedMask(33), "255.255.255.255");
}

TEST(Ids, Cidr) {
    struct Case {
        const char* text;
        bool ok;
        // The strict parser takes only the plain spelling: no padding, sign, leading zero or
        // trailing text.
        bool strictOk;
        std::uint32_t network;
        int prefix;
    };
    const std::vector<Case> cases = {
        {"10.1.2.3/24", true, true, 0x0A010200u, 24},
        {"10.1.2.3/0", true, true, 0, 0},
        {"10.1.2.3/32", true, true, 0x0A010203u, 32},
        {"10.1.2.3/24x", true, false, 0x0A010200u, 24},
        {"10.1.2.3/ +8", true, false, 0x0A000000u, 8},
        {"010.1.2.3/8", true, false, 0x0A000000u, 8},
        {"10.1.2.3/08", true, false, 0x0A000000u, 8},
        {"10.1.2.3/33", false, false, 0, 0},
        {"10.1.2.3/-1", false, false, 0, 0},
        {"10.1.2.3", false, false, 0, 0},
        {"10.1.2.3/", false, false, 0, 0},
        {"10.1.2.3/x", false, false, 0, 0},
        {"10.1.2.3/99999999999", false, false, 0, 0},
        {"10.1.2/24", false, false, 0, 0},
        {"fd00::/8", false, false, 0, 0},
        {" 10.1.2.3/24", true, false, 0x0A010200u, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint32_t network = 1;
        int prefix = -1;
        ASSERT_EQ(parseCidr(c.text, network, prefix), c.ok);
        // Outputs are compared on success only; their content after a failure is not promised.
        if (c.ok) {
            EXPECT_EQ(network, c.network);
            EXPECT_EQ(prefix, c.prefix);
        }
        std::uint32_t strictNetwork = 1;
        int strictPrefix = -1;
        ASSERT_EQ(parseCidrStrict(c.text, strictNetwork, strictPrefix), c.strictOk);
        if (c.strictOk) {
            EXPECT_EQ(strictNetwork, c.network);
            EXPECT_EQ(strictPrefix, c.prefix);
        }
    }
}

TEST(Ids, UnixSecondsIsPlausible) {
    EXPECT_GT(unixSeconds(), 1700000000);  // after November 2023
}

}  // namespace
}  // namespace orvix
