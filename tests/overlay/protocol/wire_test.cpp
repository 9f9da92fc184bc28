/*
 * Pins the byte format shared by Writer and Reader: big-endian integers, text and byte strings
 * behind a 16-bit length, lists behind an 8-bit count. Both classes remember a failure: after the
 * first one Writer appends nothing more and finish() returns no bytes, while Reader returns zero
 * or empty values. A caller can therefore run a whole series of calls and check ok() once at the
 * end.
 */
#include "overlay/protocol/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvix {
namespace {

TEST(Wire, WriterGoldenBytes) {
    Endpoint ep;
    ep.IP = {192, 168, 0, 9};
    ep.Port = 3457;
    Writer w;
    w.u8(0x01);
    w.u16(0x0203);
    w.u32(0x04050607);
    w.u64(0x08090A0B0C0D0E0Full);
    w.str("hi");
    w.bytes(Bytes{0xEE});
    // Raw bytes carry no length prefix, so an empty run adds nothing to the expected bytes.
    w.raw(nullptr, 0);
    // The family is left at its default, IPv4, so the entry is 04, four address bytes and the
    // port: 3457 is 0D 81. Only the first four bytes of IP are written.
    w.endpoints({ep});
    w.ips({0x0A010203});
    const Bytes expected = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                            0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x00, 0x02, 'h',  'i',  0x00,
                            0x01, 0xEE, 0x01, 0x04, 192,  168,  0,    9,    0x0D, 0x81,
                            0x01, 0x0A, 0x01, 0x02, 0x03};
    EXPECT_EQ(w.finish(), expected);
}

TEST(Wire, ReaderRoundTrip) {
    Endpoint six;
    six.Fam = FamIPv6;
    six.IP[0] = 0xFE;
    six.Port = 1;
    Writer w;
    w.u64(77);
    w.str("name");
    w.endpoints({six, Endpoint{}});
    w.ips({1, 2, 3});
    // The temporary Bytes lives until the end of this statement, long enough for raw() to read
    // from it. With no length on the wire, the reader below must know how to split these four
    // bytes.
    w.raw(Bytes{1, 2, 3, 4}.data(), 4);
    Bytes wire = w.finish();

    Reader r(wire.data(), wire.size());
    EXPECT_EQ(r.u64(), 77u);
    EXPECT_EQ(r.str(), "name");
    std::vector<Endpoint> eps;
    ASSERT_TRUE(r.endpoints(eps, maxEndpoints));
    ASSERT_EQ(eps.size(), 2u);
    EXPECT_EQ(eps[0].toString(), six.toString());
    std::vector<std::uint32_t> ips;
    ASSERT_TRUE(r.ips(ips, maxIPs));
    EXPECT_EQ(ips, (std::vector<std::uint32_t>{1, 2, 3}));
    std::array<std::uint8_t, 2> two{};
    ASSERT_TRUE(r.fixed(two));
    EXPECT_EQ(two, (std::array<std::uint8_t, 2>{1, 2}));
    EXPECT_EQ(r.rest(), (Bytes{3, 4}));
    EXPECT_TRUE(r.done());
    // Calling rest() at the end of the data yields nothing but is no failure, as ok() confirms.
    EXPECT_TRUE(r.rest().empty());
    EXPECT_TRUE(r.ok());
}

TEST(Wire, FailureSticks) {
    const Bytes data = {1, 2, 3};
    Reader r(data.data(), data.size());
    // Four bytes are wanted and three are there; the result is 0, not a partial number.
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.u8(), 0u);  // a byte remains, but the reader has failed
    EXPECT_TRUE(r.str().empty());
    EXPECT_TRUE(r.rest().empty());
    // Even a request for zero bytes is refused once the reader has failed.
    EXPECT_FALSE(r.need(0));
    EXPECT_FALSE(r.done());
}

TEST(Wire, TextLengths) {
    const Bytes empty = {0, 0};
    Reader r(empty.data(), empty.size());
    // A valid empty text and a failed read both return "", so only ok() tells them apart.
    EXPECT_EQ(r.str(), "");
    EXPECT_EQ(r.position(), 2u);
    EXPECT_TRUE(r.done());

    // The prefix announces 10 bytes but 9 follow. str() and bytes() must both fail rather than
    // return the shorter piece.
    Bytes shortText = {0, 10};
    shortText.resize(2 + 9, 'x');
    Reader s(shortText.data(), shortText.size());
    EXPECT_EQ(s.str(), "");
    EXPECT_FALSE(s.ok());
    Reader b(shortText.data(), shortText.size());
    EXPECT_TRUE(b.bytes().empty());
    EXPECT_FALSE(b.ok());
}

// A u8-counted list of `count` IPv4 entries, all present.
Bytes ipList(std::size_t count) {
    Bytes out = {static_cast<std::uint8_t>(count)};
    for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), {10, 0, 0, static_cast<std::uint8_t>(i)});
    return out;
}

Bytes endpointList(std::size_t count, std::uint8_t family = FamIPv4) {
    Bytes out = {static_cast<std::uint8_t>(count)};
    for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), {family, 10, 0, 0, 1, 0, 80});
    return out;
}

Bytes truncated(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

TEST(Wire, ListLimits) {
    struct Case {
        const char* name;
        Bytes wire;
        bool endpoints;
        bool ok;
        std::size_t size;
    };
    // Both limits are 8. Two endpoints take 1 + 2 * 7 = 15 bytes; cut to 10, the second entry has
    // only 2 of its 7. In the truncated address list the second entry has 1 byte of 4.
    const std::vector<Case> cases = {
        {"no endpoints", endpointList(0), true, true, 0},
        {"endpoints at the limit", endpointList(8), true, true, 8},
        {"endpoints one over", endpointList(9), true, false, 0},
        {"endpoint family 5", endpointList(1, 5), true, false, 0},
        {"endpoint list truncated", truncated(endpointList(2), 10), true, false, 0},
        {"addresses at the limit", ipList(8), false, true, 8},
        {"addresses one over", ipList(9), false, false, 0},
        {"address list truncated", Bytes{2, 10, 0, 0, 1, 10}, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reader r(c.wire.data(), c.wire.size());
        // Both lists start with three entries, so a success must replace the contents and not
        // append: "no endpoints" has to end at size 0.
        std::vector<Endpoint> eps(3);
        std::vector<std::uint32_t> ips(3);
        bool ok = c.endpoints ? r.endpoints(eps, maxEndpoints) : r.ips(ips, maxIPs);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(r.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(c.endpoints ? eps.size() : ips.size(), c.size);
            EXPECT_TRUE(r.done());
        }
    }
    // Over the limit fails before any entry is read: the list stays as it was.
    Bytes nine = endpointList(9);
    Reader r(nine.data(), nine.size());
    std::vector<Endpoint> kept(3);
    EXPECT_FALSE(r.endpoints(kept, maxEndpoints));
    EXPECT_EQ(kept.size(), 3u);
}

TEST(Wire, IpListWireOrder) {
    Writer w;
    // The address is a number with its first octet on top, so 0x0A010203 goes out as 10.1.2.3.
    w.ips({0x0A010203});
    EXPECT_EQ(w.finish(), (Bytes{1, 0x0A, 0x01, 0x02, 0x03}));
}

TEST(Wire, WriterRefusesOverflowingPrefixes) {
    struct Case {
        const char* name;
        void (*write)(Writer&);
        bool ok;
    };
    // Each row sits at or just past the largest value its prefix holds: 65535 for a 16-bit length
    // or count, 255 for an 8-bit count. Cutting the value down instead of failing would turn 65536
    // into 0.
    const std::vector<Case> cases = {
        {"text of 65535 bytes", [](Writer& w) { w.str(std::string(65535, 'a')); }, true},
        {"text of 65536 bytes", [](Writer& w) { w.str(std::string(65536, 'a')); }, false},
        {"bytes of 65536", [](Writer& w) { w.bytes(Bytes(65536, 1)); }, false},
        {"255 addresses", [](Writer& w) { w.ips(std::vector<std::uint32_t>(255, 1)); }, true},
        {"256 addresses", [](Writer& w) { w.ips(std::vector<std::uint32_t>(256, 1)); }, false},
        {"256 endpoints", [](Writer& w) { w.endpoints(std::vector<Endpoint>(256)); }, false},
        {"count 65536", [](Writer& w) { w.count16(65536); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Writer w;
        // Something valid is written first, so the empty result after a failure shows that earlier
        // bytes are dropped too.
        w.u8(7);
        c.write(w);
        w.u8(8);  // nothing is appended after a failure
        EXPECT_EQ(w.ok(), c.ok);
        EXPECT_EQ(w.error().empty(), c.ok);
        std::string error;
        Bytes out = w.finish(&error);
        EXPECT_EQ(out.empty(), !c.ok);
        EXPECT_EQ(error.empty(), c.ok);
    }
    Writer w;
    w.str(std::string(70000, 'a'));
    // This list is too long as well, but the first error text is the one that is kept.
    w.ips(std::vector<std::uint32_t>(300, 1));
    EXPECT_EQ(w.error(), "wire: a text of 70000 bytes does not fit its 16-bit length");
}

}  // namespace
}  // namespace orvix
