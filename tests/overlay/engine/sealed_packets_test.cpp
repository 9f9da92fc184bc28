// Packets the engine seals and opens, held to bytes computed outside the
// library (tests/vectors/make_vectors.py, with Python's hashlib and hmac and
// the cryptography package): the punch tag key and a whole punch request
// with keys and tag, the relay request that wraps a peer packet, and a
// relay from the coordinator whose inner datagram reaches the handler. A
// change made the same way to the engine and to the test peers still
// fails here.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "overlay/engine/engine_impl.h"
#include "overlay/protocol/keys.h"
#include "overlay/protocol/sealing.h"
#include "overlay/protocol/secretkey.h"
#include "tests/overlay/engine/coordinator_socket.h"
#include "tests/overlay/engine/engine_test_support.h"
#include "tests/overlay/protocol/hex.h"

namespace orvix::test {
namespace {

constexpr std::uint32_t kNetwork = 0x5450849b;  // the network id of password 0badc0de
constexpr std::uint64_t kSelf = 0x020000000001ull;
constexpr std::uint64_t kPeer = 0x020000000002ull;

X25519Bytes arrayOf(const std::string& hexText) {
    const Bytes b = unhex(hexText);
    X25519Bytes a{};
    std::copy(b.begin(), b.end(), a.begin());
    return a;
}

Bytes counting(std::uint8_t from, std::size_t n) {
    Bytes out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(from + i));
    return out;
}

// This device: the pair whose private half is 01..20.
X25519Key selfIdentity() {
    X25519Bytes priv{};
    for (std::size_t i = 0; i < priv.size(); ++i) priv[i] = static_cast<std::uint8_t>(i + 1);
    X25519Key key;
    EXPECT_TRUE(x25519FromPair(
        priv, arrayOf("07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c"), key));
    return key;
}

// The peer's static key (its private half is 41..60).
const X25519Bytes kPeerStatic =
    arrayOf("64b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d48466");

// A punch request from the peer with its ephemeral and static keys, its
// punch tag and the HMAC tag under the network MAC key.
const char* const kPunchRequest =
    "4f5605065450849b00000200000000020000020000000001000000000000000000000099a0a1a2a3a4a5a6a7a8a9"
    "aaabacadaeaf000000006553f10000244fe3b963e899dd295baffce248d3530f3a9a7479ba063002680ebfe7adad"
    "4964b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d4846606cba0709edc00174e4853a7"
    "0b40c578035ea072e4ba5248f3dc40e4f2e88da2072272a2af540658d37a8eb695df22eca55f6ace99aa0e2ae7"
    "27573d8862237f";

class SealedPackets : public ::testing::Test {
protected:
    void SetUp() override {
        impl.cfg.StateDir = dir.path();
        impl.cfg.NetworkID = kNetwork;
        impl.deviceID = kSelf;
        impl.identity = selfIdentity();
        ASSERT_TRUE(impl.identity.valid);
        impl.keys = deriveNetworkKeys("0badc0de", kNetwork);
        impl.haveKeys = true;
    }
    TempDir dir;
    Engine::Impl impl;
};

TEST_F(SealedPackets, PunchTagKeyAndAPunchRequestWithKeysAndTag) {
    Bytes tagKey;
    ASSERT_TRUE(impl.punchTagKey(kPeerStatic, tagKey));
    EXPECT_EQ(hex(tagKey), "8ad6dfe5a5d1765df1d5a88ba2cd8439242db3e518458f950f6ce5b256f3e159");

    const Bytes wire = unhex(kPunchRequest);
    Packet p;
    ASSERT_TRUE(parsePacket(wire.data(), wire.size(), p));
    ASSERT_EQ(p.Header.Type, TypePunchInit);
    EXPECT_TRUE(openHmac(impl.keys.MacKey, p.Header, p.Payload, p.Tag));
    PunchInit m;
    ASSERT_TRUE(PunchInit::parse(p.Payload.data(), p.Payload.size(), m));
    ASSERT_TRUE(m.HasKeys);
    EXPECT_EQ(m.StaticPub, kPeerStatic);
    EXPECT_EQ(m.Timestamp, 1700000000u);

    // The engine seals the same fields to the same bytes: the punch tag key
    // is one agreement for both ends.
    const Bytes fields(p.Payload.begin(), p.Payload.end() - TagSize);
    const Bytes sealed = impl.sealPunch(p.Header, fields, true, kPeerStatic);
    EXPECT_EQ(hex(buildPacket(p.Header, sealHmac(impl.keys.MacKey, p.Header, sealed))), hex(wire));

    // With the peer pinned, its tag proves the key; one changed bit does not.
    impl.peerPinSet(kPeer, kPeerStatic);
    EXPECT_TRUE(impl.verifyPunch(p.Header, p.Payload, true, m.StaticPub, m.AuthTag));
    Bytes forged = m.AuthTag;
    forged[7] ^= 0x10;
    EXPECT_FALSE(impl.verifyPunch(p.Header, p.Payload, true, m.StaticPub, forged));
}

TEST_F(SealedPackets, RelayRequestWrapsThePeerPacketUnderTheCoordinatorSession) {
    CoordinatorSocket coordinator(impl);
    ASSERT_TRUE(impl.c2s.init(counting(0x50, 32)));

    const Bytes inner = unhex(
        "4f5605125450849b00000200000000010000020000000002000000000000000300000015c0c1c2c3c4c5c6c7"
        "c8c9cacbcccdcecfd0d1d2d3d4");
    impl.sendRelay(kPeer, inner);

    const auto sent = coordinator.next();
    ASSERT_TRUE(sent.has_value());
    // Type 9, from this device to the peer, Seq 0, the inner packet sealed
    // with the nonce prefix of the key and the header as additional data.
    EXPECT_EQ(hex(*sent),
              "4f5605095450849b00000200000000010000020000000002000000000000000000000049994c27525d14"
              "ab198374d74321d53d055737826af30dec2432d020c0d7c500173ede46f398e3ee09b412c713fd0e6dd2"
              "3c4588ace66294d558420faf9805529c9cbab08c96e1a489cc");
}

TEST_F(SealedPackets, RelayFromTheCoordinatorHandsTheInnerDatagramOver) {
    impl.srv = ipv4Endpoint(0x7f000001u, CoordinatorPort);
    ASSERT_TRUE(impl.s2c.init(counting(0x90, 32)));
    Engine::Impl::Peer* peer = impl.peerOrCreate(kPeer);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(peer->recvSess.init(counting(0x70, 32)));
    std::vector<std::pair<std::uint64_t, std::string>> got;
    impl.setDatagramHandler([&](std::uint64_t from, const std::uint8_t* data, std::size_t length) {
        got.emplace_back(from, std::string(data, data + length));
    });

    const Bytes relay = unhex(
        "4f56050a5450849b000000000000000000000200000000010000000000000007000000515c5dd851387a177a"
        "386784bc21828cab3bfafa6f78032bdd2099046ea2065e62ee1259e8d14e6660a594596aec47c12872f7a6f7"
        "4b9a0f45887cc6ac46fc538d79d888addbc59bb5cde47c49cae609a81e");
    impl.handleDatagram(relay.data(), relay.size(), impl.srv);
    impl.runPendingCalls();
    ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(impl.drainLog());
    EXPECT_EQ(got[0].first, kPeer);
    EXPECT_EQ(got[0].second, "relayed hello");
    EXPECT_EQ(peer->relayPkts, 1u);
}

}  // namespace
}  // namespace orvix::test
