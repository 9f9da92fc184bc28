/*
 * Seals small packets, sends them through buildPacket and parsePacket, and checks that the tags
 * open for what was sealed and fail for altered data. parsePacket splits the trailing tag off the
 * payload, so openHmac gets header, body and tag apart. A punch packet carries a second, inner tag
 * under its own key: the body given to sealHmac is then already the fields followed by that tag.
 */
#include "overlay/protocol/sealing.h"

#include <gtest/gtest.h>

#include "overlay/protocol/crypto.h"
#include "overlay/protocol/packet.h"
#include "tests/overlay/protocol/hex.h"

namespace orvix {
namespace {

using test::bytesOf;

const Bytes kMacKey(32, 0x5c);
const Bytes kPunchKey(32, 0x36);

TEST(HmacSealing, BuiltPacketOpensAndAnyFlippedByteFails) {
    for (const Bytes& body : {Bytes{}, bytesOf("register request body")}) {
        SCOPED_TRACE(body.size());
        const Header h = newHeader(TypeRegister, 0x5450849b, 0x020000000001, 0);
        const Bytes payload = sealHmac(kMacKey, h, body);
        ASSERT_EQ(payload.size(), body.size() + TagSize);
        const Bytes datagram = buildPacket(h, payload);

        Packet p;
        ASSERT_TRUE(parsePacket(datagram.data(), datagram.size(), p));
        EXPECT_EQ(p.Payload, body);
        EXPECT_TRUE(openHmac(kMacKey, p.Header, p.Payload, p.Tag));

        // A flipped byte may make parsePacket refuse the datagram, which is enough; if it still
        // parses, openHmac has to catch it.
        for (std::size_t i = 0; i < datagram.size(); ++i) {
            Bytes bad = datagram;
            bad[i] ^= 0x01;
            Packet q;
            if (parsePacket(bad.data(), bad.size(), q)) {
                EXPECT_FALSE(openHmac(kMacKey, q.Header, q.Payload, q.Tag)) << "byte " << i;
            }
        }
        Bytes shortTag(p.Tag.begin(), p.Tag.end() - 1);
        EXPECT_FALSE(openHmac(kMacKey, p.Header, p.Payload, shortTag));
        Bytes longTag = p.Tag;
        longTag.push_back(0);
        EXPECT_FALSE(openHmac(kMacKey, p.Header, p.Payload, longTag));
    }
}

TEST(PunchTag, BothTagsCheckAgainstTheReceivedHeader) {
    const Header h = newHeader(TypePunchInit, 0x5450849b, 0x020000000001, 0x020000000002);
    const Bytes fields = bytesOf("punch fields up to StaticPub");
    // The tag is made before the packet is built, yet it must open with the received header, whose
    // PayloadLen is 28 + 2 * 32 = 92. sealPunchTag therefore has to allow for both tags in the
    // length it covers.
    const Bytes tag = sealPunchTag(kPunchKey, h, fields);
    ASSERT_EQ(tag.size(), TagSize);
    Bytes body = fields;
    body.insert(body.end(), tag.begin(), tag.end());
    const Bytes datagram = buildPacket(h, sealHmac(kMacKey, h, body));

    Packet p;
    ASSERT_TRUE(parsePacket(datagram.data(), datagram.size(), p));
    EXPECT_EQ(p.Header.PayloadLen, fields.size() + 2 * TagSize);
    EXPECT_TRUE(openHmac(kMacKey, p.Header, p.Payload, p.Tag));
    // The payload left after parsing still ends in the inner tag, so it is cut TagSize bytes
    // before its end.
    const Bytes gotFields(p.Payload.begin(), p.Payload.end() - TagSize);
    const Bytes gotTag(p.Payload.end() - TagSize, p.Payload.end());
    EXPECT_TRUE(openPunchTag(kPunchKey, p.Header, gotFields, gotTag));
    EXPECT_FALSE(openPunchTag(Bytes(32, 0x37), p.Header, gotFields, gotTag));
}

TEST(PunchTag, KeyAndSizeLimits) {
    const Header h = newHeader(TypePunchResp, 1, 2, 3);
    EXPECT_TRUE(sealPunchTag({}, h, bytesOf("f")).empty());
    // 65471 + 2 * 32 = 65535 just fits the 16-bit PayloadLen; one byte more does not, and the
    // result is empty.
    EXPECT_EQ(sealPunchTag(kPunchKey, h, Bytes(65471, 1)).size(), TagSize);
    EXPECT_TRUE(sealPunchTag(kPunchKey, h, Bytes(65472, 1)).empty());

    // A tag made under an empty key is still refused: an empty key is no key.
    const Bytes fields = bytesOf("f");
    Header sealed = h;
    sealed.PayloadLen = static_cast<std::uint16_t>(fields.size() + 2 * TagSize);
    Bytes input = marshalHeader(sealed);
    input.insert(input.end(), fields.begin(), fields.end());
    EXPECT_FALSE(openPunchTag({}, sealed, fields, hmacSha256({}, input)));
}

}  // namespace
}  // namespace orvix
