/*
 * GoogleTest checks for the packet codec and for endpoint validity, text and wire forms. Packet
 * bytes come from buildPacket, or from a helper that lets the length field disagree with the bytes
 * that follow, and are then fed to parsePacket and parseHeader. Some tests compare against literal
 * bytes, which pins the layout itself; a round trip alone would still pass if writer and reader
 * changed together. The tests share no state, so they can run in any order.
 */
#include "overlay/protocol/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvix {
namespace {

// The length field and the number of body bytes are set independently, so a caller can produce
// truncated or over-long packets. Body bytes count up from 1, which lets a test tell from a byte's
// value where in the body it came from.
Bytes datagram(std::uint8_t type, std::uint16_t payloadLen, std::size_t bodyBytes,
               std::uint8_t version = Version) {
    Header h = newHeader(type, 7, 1, 2);
    h.Version = version;
    h.PayloadLen = payloadLen;
    Bytes out = marshalHeader(h);
    for (std::size_t i = 0; i < bodyBytes; ++i) out.push_back(static_cast<std::uint8_t>(i + 1));
    return out;
}

TEST(Packet, HeaderGoldenBytes) {
    // Every multi-byte field holds differing bytes, so a swapped byte order or exchanged fields
    // would change the result. PayloadLen is left alone here, yet the expected bytes end in length
    // 3: buildPacket takes it from the payload.
    Header h = newHeader(TypeDatagram, 0x01020304, 0x0000A1B2C3D4E5F6ull, 0x0000112233445566ull);
    h.Seq = 0x0102030405060708ull;
    Bytes wire = buildPacket(h, Bytes{0xAA, 0xBB, 0xCC});
    const Bytes expected = {
        'O', 'V', 5, 18,                                 // magic, version, type
        0x01, 0x02, 0x03, 0x04,                          // network id
        0x00, 0x00, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6,  // source
        0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,  // destination
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // sequence
        0x00, 0x00, 0x00, 0x03,                          // flags, reserved, length
        0xAA, 0xBB, 0xCC};
    EXPECT_EQ(wire, expected);

    Header fresh = newHeader(TypeRegister, 1, 2, 3);
    EXPECT_EQ(fresh.Magic, HeaderMagic);
    EXPECT_EQ(fresh.Version, Version);
    EXPECT_EQ(fresh.Seq, 0u);
    EXPECT_EQ(fresh.PayloadLen, 0u);
    EXPECT_EQ(marshalHeader(fresh).size(), HeaderSize);
}

TEST(Packet, RoundTripKeepsEveryField) {
    Header h = newHeader(TypeRelay, 0xDEADBEEF, 42, 43);
    h.Seq = 99;
    h.Flags = 0x11;
    h.Reserved = 0x22;
    Bytes wire = buildPacket(h, Bytes(100, 0x5C));
    Packet p;
    ASSERT_TRUE(parsePacket(wire.data(), wire.size(), p));
    EXPECT_EQ(p.Header.NetworkID, 0xDEADBEEFu);
    EXPECT_EQ(p.Header.SrcID, 42u);
    EXPECT_EQ(p.Header.DstID, 43u);
    EXPECT_EQ(p.Header.Seq, 99u);
    EXPECT_EQ(p.Header.Flags, 0x11);
    EXPECT_EQ(p.Header.Reserved, 0x22);
    EXPECT_EQ(p.Header.PayloadLen, 100u);
    EXPECT_EQ(p.Payload, Bytes(100, 0x5C));
    EXPECT_TRUE(p.Tag.empty());

    // Both parsers must read the same header. Comparing the marshalled forms covers all fields in
    // one check.
    Header parsed;
    ASSERT_TRUE(parseHeader(wire.data(), wire.size(), parsed));
    EXPECT_EQ(marshalHeader(parsed), marshalHeader(p.Header));
}

// The payload and tag sizes are compared only when ok is true; for rejected input they are
// placeholders.
struct ParseCase {
    const char* name;
    Bytes wire;
    bool ok;
    std::size_t payload;
    std::size_t tag;
};

TEST(Packet, ParseChecksInOrder) {
    Bytes badMagic = datagram(TypeDatagram, 0, 0);
    badMagic[1] = 'W';
    // A bare header is 36 bytes, so dropping one leaves the longest input that is still too short.
    Bytes short35 = datagram(TypeDatagram, 0, 0);
    short35.pop_back();
    // For HMAC types the length field covers payload plus a 32-byte tag: length 40 gives 8 payload
    // bytes and 32 tag bytes, 32 gives an empty payload, and 31 is rejected. Other types,
    // including numbers with no assigned meaning, parse with the whole length as payload and no
    // tag.
    const std::vector<ParseCase> cases = {
        {"datagram with empty payload", datagram(TypeDatagram, 0, 0), true, 0, 0},
        {"35 bytes", short35, false, 0, 0},
        {"bad magic", badMagic, false, 0, 0},
        {"hmac type with length 31", datagram(TypeRegister, 31, 31), false, 0, 0},
        {"hmac type with bare tag", datagram(TypeRegister, 32, 32), true, 0, 32},
        {"hmac type with body", datagram(TypePunchInit, 40, 40), true, 8, 32},
        {"trailing bytes ignored", datagram(TypeData, 5, 15), true, 5, 0},
        {"one byte short", datagram(TypeData, 5, 4), false, 0, 0},
        {"version 1", datagram(TypeData, 0, 0, 1), false, 0, 0},
        {"version 2", datagram(TypeData, 0, 0, 2), true, 0, 0},
        {"version 5", datagram(TypeData, 0, 0, 5), true, 0, 0},
        {"version 6", datagram(TypeData, 0, 0, 6), false, 0, 0},
        {"version 200", datagram(TypeData, 0, 0, 200), false, 0, 0},
        {"unassigned type 5", datagram(5, 40, 40), true, 40, 0},
        {"unknown type 24", datagram(24, 40, 40), true, 40, 0},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Packet p;
        ASSERT_EQ(parsePacket(c.wire.data(), c.wire.size(), p), c.ok);
        // parseHeader looks only at size, magic and version range, so it accepts some wires that
        // parsePacket rejects. The HMAC packet with length 31 is one: its header is well formed,
        // but its body cannot hold a tag.
        Header h;
        EXPECT_EQ(parseHeader(c.wire.data(), c.wire.size(), h),
                  c.wire.size() >= HeaderSize && c.wire[0] == 'O' && c.wire[1] == 'V' &&
                      c.wire[2] >= VersionMin && c.wire[2] <= Version);
        if (!c.ok) continue;
        EXPECT_EQ(p.Payload.size(), c.payload);
        EXPECT_EQ(p.Tag.size(), c.tag);
    }
}

TEST(Packet, TrailingBytesBelongToNeitherPayloadNorTag) {
    // Length 34 splits into 2 payload bytes (1, 2) and 32 tag bytes (3 to 34). The last ten of the
    // 44 body bytes, 35 to 44, lie beyond the declared length and are dropped.
    Bytes wire = datagram(TypeRegister, 34, 44);
    Packet p;
    ASSERT_TRUE(parsePacket(wire.data(), wire.size(), p));
    EXPECT_EQ(p.Payload, (Bytes{1, 2}));
    // This must be an ASSERT, because front() and back() on an empty vector are undefined.
    ASSERT_EQ(p.Tag.size(), TagSize);
    EXPECT_EQ(p.Tag.front(), 3);
    EXPECT_EQ(p.Tag.back(), 34);
}

TEST(Packet, BuildIgnoresHeldLengthAndRefusesOversizedPayload) {
    Header h = newHeader(TypeDatagram, 1, 2, 3);
    // The stale 999 must not reach the wire; bytes 34 and 35 hold the big-endian length of the
    // actual payload, 2.
    h.PayloadLen = 999;
    Bytes wire = buildPacket(h, Bytes{9, 9});
    ASSERT_EQ(wire.size(), HeaderSize + 2);
    EXPECT_EQ(wire[34], 0);
    EXPECT_EQ(wire[35], 2);

    Bytes largest = buildPacket(h, Bytes(MaxPayloadSize, 1));
    ASSERT_EQ(largest.size(), HeaderSize + MaxPayloadSize);
    EXPECT_EQ(largest[34], 0xFF);
    EXPECT_EQ(largest[35], 0xFF);
    // 65536 bytes would wrap the length field to 0 and lose the payload.
    EXPECT_TRUE(buildPacket(h, Bytes(MaxPayloadSize + 1, 1)).empty());
}

TEST(Packet, HmacTypesAreExactlyTheSix) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    for (int type = 0; type < 256; ++type) {
        bool expected = type == 1 || type == 2 || type == 6 || type == 7 || type == 12 || type == 13;
        EXPECT_EQ(isHmacType(static_cast<std::uint8_t>(type)), expected) << type;
    }
}

// Only the last address byte is set; the text test relies on the other fifteen starting at zero.
Endpoint v6Loopback(std::uint16_t port) {
    Endpoint ep;
    ep.Fam = FamIPv6;
    ep.IP[15] = 1;
    ep.Port = port;
    return ep;
}

TEST(Packet, EndpointValidity) {
    Endpoint family0 = ipv4Endpoint(0x0A000001u, 80);
    family0.Fam = 0;
    // The all-zero address is accepted for IPv6 but refused for IPv4.
    Endpoint unspecified6;
    unspecified6.Fam = FamIPv6;
    unspecified6.Port = 1;
    EXPECT_FALSE(ipv4Endpoint(0x00000000u, 80).isValid());
    EXPECT_FALSE(ipv4Endpoint(0x0A000001u, 0).isValid());
    EXPECT_FALSE(family0.isValid());
    EXPECT_TRUE(unspecified6.isValid());
    EXPECT_TRUE(ipv4Endpoint(0x0A000001u, 80).isValid());
}

TEST(Packet, EndpointTextForms) {
    Endpoint family0;
    family0.Fam = 0;
    Endpoint mixed6 = v6Loopback(443);
    mixed6.IP[0] = 0x20;
    mixed6.IP[1] = 0x01;
    mixed6.IP[2] = 0x0d;
    mixed6.IP[3] = 0xb8;
    EXPECT_EQ(v6Loopback(5).toString(), "[0000:0000:0000:0000:0000:0000:0000:0001]:5");
    EXPECT_EQ(family0.toString(), "0.0.0.0:0");
    EXPECT_EQ(ipv4Endpoint(0xC0A80114u, 3457).toString(), "192.168.1.20:3457");
    // Compact drops leading zeros within each group but does not collapse runs of zero groups into
    // "::". IPv4 text is the same in either mode.
    EXPECT_EQ(mixed6.toString(Ipv6Text::Compact), "[2001:db8:0:0:0:0:0:1]:443");
    EXPECT_EQ(ipv4Endpoint(0xC0A80114u, 3457).toString(Ipv6Text::Compact), "192.168.1.20:3457");
}

TEST(Packet, EndpointIpv4IsNetworkOrder) {
    Endpoint ep = ipv4Endpoint(0x0A010203u, 9);
    std::uint32_t value = ep.ipv4();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{10, 1, 2, 3}));
    EXPECT_EQ(v6Loopback(9).ipv4(), 0u);
}

TEST(Packet, EndpointWireForms) {
    // Family 0 is written in the IPv4 form: tag 4, four address bytes, then the port with its high
    // byte first.
    Endpoint family0 = ipv4Endpoint(0x01020304u, 0x1234);
    family0.Fam = 0;
    Bytes out;
    marshalEndpoint(out, family0);
    EXPECT_EQ(out, (Bytes{4, 1, 2, 3, 4, 0x12, 0x34}));

    out.clear();
    marshalEndpoint(out, v6Loopback(0x0102));
    // One tag byte, 16 address bytes and 2 port bytes make 19, so index 16 is the last address
    // byte.
    ASSERT_EQ(out.size(), 19u);
    EXPECT_EQ(out.front(), 6);
    EXPECT_EQ(out[16], 1);

    Endpoint back;
    std::size_t used = 0;
    ASSERT_TRUE(parseEndpoint(out.data(), out.size(), back, used));
    EXPECT_EQ(used, 19u);
    EXPECT_EQ(back.toString(), v6Loopback(0x0102).toString());

    // In order: an address cut off, an IPv4 form missing its last port byte, an IPv6 tag with only
    // 7 of 19 bytes, and an unknown tag 5 at a length that would suit IPv4.
    const std::vector<Bytes> bad = {{4, 1}, {4, 1, 2, 3, 4, 5}, {6, 1, 2, 3, 4, 5, 6}, {5, 1, 2, 3, 4, 5, 6}};
    for (const Bytes& b : bad) EXPECT_FALSE(parseEndpoint(b.data(), b.size(), back, used));
}

}  // namespace
}  // namespace orvix
