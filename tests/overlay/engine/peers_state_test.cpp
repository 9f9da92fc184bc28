// The peer machinery on the engine state itself, with packets built here
// as a peer would build them: the table and its lists, the private-LAN
// preference, the pending queue's limits, the checks on received punches,
// the session keys of both sides and the refusal of spent keys.
#include <gtest/gtest.h>

#include "overlay/engine/engine_impl.h"
#include "overlay/protocol/crypto.h"
#include "overlay/protocol/deployment.h"
#include "overlay/protocol/ids.h"
#include "overlay/protocol/sealing.h"
#include "tests/overlay/engine/engine_test_support.h"

namespace orvix::test {
namespace {

using Key32 = std::array<std::uint8_t, 32>;
using Peer = Engine::Impl::Peer;

constexpr std::uint32_t kNetwork = 77;
constexpr std::uint64_t kOwn = 0x020000000005ull;
constexpr std::uint64_t kLower = 0x020000000002ull;   // responds to the own side
constexpr std::uint64_t kHigher = 0x020000000009ull;  // initiates toward it

Endpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port = 4000) {
    Endpoint ep;
    ep.Fam = FamIPv4;
    ep.IP = {a, b, c, d};
    ep.Port = port;
    return ep;
}

// One side of the overlay: an engine state without a thread or socket
// (so sends go nowhere), with its network keys and, if asked, an identity
// and a state folder for its pins.
struct Side {
    explicit Side(std::uint64_t id, bool withIdentity = true) {
        impl.deviceID = id;
        impl.cfg.NetworkID = kNetwork;
        impl.cfg.StateDir = dir.path();
        impl.keys = deriveNetworkKeys("0badc0de", kNetwork);
        impl.haveKeys = true;
        if (withIdentity) {
            EXPECT_TRUE(x25519Generate(impl.identity));
        }
    }
    std::vector<std::string> log() { return impl.drainLog(); }
    TempDir dir;
    Engine::Impl impl;
};

// A punch message as another device builds it: its fields, keys when it
// has an identity, a tag when it knows the receiver's static key.
struct PunchSpec {
    std::uint8_t type = TypePunchInit;
    std::uint64_t src = 0;
    std::uint64_t dst = 0;
    SaltBytes salt{};
    const X25519Key* identity = nullptr;  // keys go along when set
    const X25519Key* eph = nullptr;
    const Key32* tagFor = nullptr;        // receiver's static key
};

Packet punch(const Bytes& macKey, const PunchSpec& s) {
    Header h = newHeader(s.type, kNetwork, s.src, s.dst);
    Bytes fields;
    auto fill = [&](auto& m) {
        m.Salt = s.salt;
        if (s.identity && s.eph) {
            m.EphPub = s.eph->Pub;
            m.StaticPub = s.identity->Pub;
            m.HasKeys = true;
        }
        fields = m.marshal();
    };
    if (s.type == TypePunchInit) {
        PunchInit m;
        m.Timestamp = static_cast<std::uint64_t>(unixSeconds());
        fill(m);
    } else {
        PunchResp m;
        fill(m);
    }
    if (s.tagFor && s.identity) {
        // The sender's tag key, as its own engine derives it (the derivation
        // itself is held to fixed bytes in the sealed-packet tests).
        Engine::Impl sender;
        sender.identity = *s.identity;
        Bytes tagKey;
        EXPECT_TRUE(sender.punchTagKey(*s.tagFor, tagKey));
        const Bytes tag = sealPunchTag(tagKey, h, fields);
        fields.insert(fields.end(), tag.begin(), tag.end());
    }
    const Bytes wire = buildPacket(h, sealHmac(macKey, h, fields));
    Packet p;
    EXPECT_TRUE(parsePacket(wire.data(), wire.size(), p));
    return p;
}

SaltBytes saltOf(std::uint8_t fill) {
    SaltBytes s;
    s.fill(fill);
    return s;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

// ---- the table ----

TEST(PeerTable, NoRecordForZeroOrTheOwnId) {
    Side s(kOwn);
    EXPECT_EQ(s.impl.peerOrCreate(0), nullptr);
    EXPECT_EQ(s.impl.peerOrCreate(kOwn), nullptr);
    EXPECT_FALSE(s.impl.sendDatagram(0, nullptr, 0));
    EXPECT_FALSE(s.impl.sendDatagram(kOwn, nullptr, 0));
    EXPECT_TRUE(s.impl.peers.empty());
}

TEST(PeerTable, CompleteListRemovesTheOthersAndSaysWhoLeft) {
    Side s(kOwn);
    s.impl.setOverlay("10.77.0.0/16");
    PeerInfo a, b;
    a.MAC = kLower;
    a.Name = "A";
    a.Eps = {v4(10, 77, 0, 9), v4(192, 168, 1, 20)};
    b.MAC = kHigher;
    PeerInfo self;
    self.MAC = kOwn;
    s.impl.applyPeers({a, b, self});
    ASSERT_EQ(s.impl.peers.size(), 2u);
    // The candidate inside the overlay network is left out.
    ASSERT_EQ(s.impl.peer(kLower)->Endpoints.size(), 1u);
    EXPECT_EQ(s.impl.peer(kLower)->Endpoints[0].toString(), "192.168.1.20:4000");

    s.impl.peer(kHigher)->established = true;
    s.log();
    s.impl.applyPeers({a});
    EXPECT_EQ(s.impl.peers.size(), 1u);
    EXPECT_EQ(s.log(), std::vector<std::string>{"peer left the network: " + formatMac(kHigher)});
    s.impl.applyPeers({});
    EXPECT_TRUE(s.impl.peers.empty());
}

// Coordinator messages as the coordinator seals them.
struct CoordinatorLink {
    explicit CoordinatorLink(Engine::Impl& impl) {
        const Bytes key = randomBytes(32);
        EXPECT_TRUE(impl.s2c.init(key));
        EXPECT_TRUE(send.init(key));
    }
    Packet packet(std::uint8_t type, const Bytes& plain) {
        Header h = newHeader(type, kNetwork, 0, kOwn);
        const Bytes sealed = send.encrypt(h, plain.data(), plain.size());
        Packet p;
        p.Header = h;
        p.Payload = sealed;
        return p;
    }
    Session send;
};

TEST(PeerTable, ResolveByAddressAddsAndRemovesNothing) {
    Side s(kOwn);
    CoordinatorLink link(s.impl);
    PeerInfo a;
    a.MAC = kLower;
    s.impl.applyPeers({a});
    ResolveOk ok;
    ok.Mode = ResolveByIP;
    ok.Peers.resize(1);
    ok.Peers[0].MAC = kHigher;
    ok.Peers[0].Name = "B";
    s.impl.onResolveOk(link.packet(TypeResolveOk, ok.marshal()));
    EXPECT_EQ(s.impl.peers.size(), 2u);
    EXPECT_EQ(s.impl.peer(kHigher)->Name, "B");

    ok.Mode = ResolveAll;
    ok.Generation = 42;
    s.impl.onResolveOk(link.packet(TypeResolveOk, ok.marshal()));
    EXPECT_EQ(s.impl.peers.size(), 1u);
    EXPECT_EQ(s.impl.peersGen, 42u);
}

TEST(PeerTable, PeerKeyListPinsWithoutCreatingRecords) {
    Side s(kOwn);
    CoordinatorLink link(s.impl);
    PeerKeysMsg msg;
    msg.Peers.resize(2);
    msg.Peers[0].MAC = kLower;
    msg.Peers[0].StaticPub.fill(7);
    msg.Peers[1].MAC = kOwn;
    msg.Peers[1].StaticPub.fill(8);
    s.impl.onPeerKeys(link.packet(TypePeerKeys, msg.marshal()));
    EXPECT_TRUE(s.impl.peers.empty());
    Key32 pinned{};
    ASSERT_TRUE(s.impl.peerPinGet(kLower, pinned));
    EXPECT_EQ(pinned, msg.Peers[0].StaticPub);
    EXPECT_FALSE(s.impl.peerPinGet(kOwn, pinned));
    EXPECT_TRUE(hasLine(s.log(), "peers.known: ключ пира обновлён через координатор: " + formatMac(kLower)));
}

struct PrivateCase {
    Endpoint ep;
    bool isPrivate;
};

class PrivateLan : public ::testing::TestWithParam<PrivateCase> {};

TEST_P(PrivateLan, OnlyTheThreePrivateRangesCount) {
    EXPECT_EQ(isPrivateEndpoint(GetParam().ep), GetParam().isPrivate) << GetParam().ep.toString();
}

Endpoint v6() {
    Endpoint ep;
    ep.Fam = FamIPv6;
    ep.IP[0] = 0xfd;
    ep.Port = 4000;
    return ep;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, PrivateLan,
    ::testing::Values(PrivateCase{v4(10, 1, 2, 3), true}, PrivateCase{v4(172, 16, 0, 1), true},
                      PrivateCase{v4(172, 31, 255, 255), true}, PrivateCase{v4(192, 168, 0, 1), true},
                      PrivateCase{v4(172, 15, 0, 1), false}, PrivateCase{v4(172, 32, 0, 1), false},
                      PrivateCase{v4(100, 64, 0, 1), false}, PrivateCase{v4(169, 254, 1, 1), false},
                      PrivateCase{v4(127, 0, 0, 1), false}, PrivateCase{v4(8, 8, 8, 8), false},
                      PrivateCase{v6(), false}));

TEST(PeerEndpoint, RecentPrivateSourceOutranksAPublicOne) {
    Side s(kOwn);
    Peer& p = *s.impl.peerOrCreate(kLower);
    const SteadyTime t0 = steadyNow();
    s.impl.notePeerEndpoint(p, v4(192, 168, 1, 20), t0);
    s.impl.notePeerEndpoint(p, v4(203, 0, 113, 5), t0 + 5 * kSecond);
    EXPECT_EQ(p.endpoint.toString(), "192.168.1.20:4000");
    s.impl.notePeerEndpoint(p, v4(203, 0, 113, 5), t0 + 10 * kSecond + 1);
    EXPECT_EQ(p.endpoint.toString(), "203.0.113.5:4000");
}

// ---- the pending queue ----

TEST(PendingQueue, KeepsTheNewestSixtyFour) {
    Side s(kOwn);
    Peer& p = *s.impl.peerOrCreate(kLower);
    const SteadyTime now = steadyNow();
    for (int i = 0; i < 65; ++i) s.impl.pushPending(p, TypeDatagram, Bytes{std::uint8_t(i)}, now);
    ASSERT_EQ(p.pending.size(), 64u);
    EXPECT_EQ(p.pending.front().data, Bytes{1});
    EXPECT_EQ(p.pending.back().data, Bytes{64});
    EXPECT_EQ(p.pendingBytes, 64u);
}

TEST(PendingQueue, KeepsTheNewestThatFitTheByteLimit) {
    Side s(kOwn);
    Peer& p = *s.impl.peerOrCreate(kLower);
    const SteadyTime now = steadyNow();
    for (std::uint8_t i = 0; i < 5; ++i) s.impl.pushPending(p, TypeDatagram, Bytes(60000, i), now);
    ASSERT_EQ(p.pending.size(), 4u);  // 5 x 60000 > 262144
    EXPECT_EQ(p.pending.front().data[0], 1);
    EXPECT_EQ(p.pendingBytes, 240000u);
    // One payload above the limit empties the queue and is not kept either.
    s.impl.pushPending(p, TypeDatagram, Bytes(262145, 9), now);
    EXPECT_TRUE(p.pending.empty());
    EXPECT_EQ(p.pendingBytes, 0u);
}

TEST(PendingQueue, ExpiredEntriesGoAtTheNextInsertAndAreNotFlushed) {
    Side s(kOwn);
    Peer& p = *s.impl.peerOrCreate(kLower);
    const SteadyTime now = steadyNow();
    s.impl.pushPending(p, TypeDatagram, Bytes{1}, now - 4 * kSecond);
    s.impl.pushPending(p, TypeDatagram, Bytes{2}, now - 3 * kSecond - kMillisecond);
    s.impl.pushPending(p, TypeDatagram, Bytes{3}, now - kSecond);
    ASSERT_EQ(p.pending.size(), 3u);
    s.impl.pushPending(p, TypeDatagram, Bytes{4, 4}, now);
    ASSERT_EQ(p.pending.size(), 2u);  // the first two were more than 3 s old
    EXPECT_EQ(p.pendingBytes, 3u);

    // Once a session exists, only entries of at most 3 s are sent, in order.
    p.pending.front().at = now - 4 * kSecond;
    ASSERT_TRUE(p.sendSess.init(randomBytes(32)));
    p.established = true;
    s.impl.flushPending(kLower);
    EXPECT_TRUE(p.pending.empty());
    EXPECT_EQ(p.pktsSent, 1u);
    EXPECT_EQ(p.bytesSent, 2u);
}

TEST(PendingQueue, DatagramToAnUnknownPeerCreatesAWantedRecord) {
    Side s(kOwn);
    const Bytes d = {1, 2, 3};
    EXPECT_TRUE(s.impl.sendDatagram(kLower, d.data(), d.size()));
    Peer* p = s.impl.peer(kLower);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->pending.size(), 1u);
    EXPECT_GT(p->wantUntil, steadyNow() + 29 * kSecond);
}

// ---- received traffic ----

// Nothing that has not authenticated may add a record: a spoofed sender
// id with a payload that does not open, and a punch under a wrong key.
TEST(PeerReceive, UnauthenticatedPacketsCreateNoRecord) {
    Side s(kOwn);
    for (std::uint64_t src = kHigher; src < kHigher + 50; ++src) {
        Header h = newHeader(TypeDatagram, kNetwork, src, kOwn);
        h.Seq = 1;
        const Bytes wire = buildPacket(h, Bytes(40, 0xab));
        s.impl.handleDatagram(wire.data(), wire.size(), v4(198, 51, 100, 7));
        PunchSpec spec;
        spec.src = src;
        spec.dst = kOwn;
        const Packet forged = punch(randomBytes(32), spec);
        s.impl.handlePunchInit(forged, v4(198, 51, 100, 7), false);
    }
    EXPECT_TRUE(s.impl.peers.empty());
}

TEST(PeerReceive, RelayedUnknownInnerTypeIsNamed) {
    Side s(kOwn);
    CoordinatorLink link(s.impl);
    Header inner = newHeader(TypeHeartbeatAck, kNetwork, kLower, kOwn);
    const Bytes innerWire = buildPacket(inner, Bytes(4, 0));
    s.impl.onRelay(link.packet(TypeRelay, innerWire));
    EXPECT_EQ(s.log(), std::vector<std::string>{"relay: unknown inner type 4 from " + formatMac(kLower)});
}

// ---- punch checks ----

struct Remote {
    Remote() {
        EXPECT_TRUE(x25519Generate(identity));
        EXPECT_TRUE(x25519Generate(eph));
    }
    X25519Key identity;
    X25519Key eph;
};

struct PinnedCase {
    const char* name;
    bool keys;
    bool tag;
    bool accepted;
};

class PinnedPeerPunch : public ::testing::TestWithParam<PinnedCase> {};

// Once a peer's key is pinned, only a punch that proves the key with its
// tag gets through: leaving the keys or the tag out is refused.
TEST_P(PinnedPeerPunch, MustProveThePinnedKey) {
    Side s(kOwn);
    Remote r;
    s.impl.peerPinSet(kHigher, r.identity.Pub);
    PunchSpec spec;
    spec.src = kHigher;
    spec.dst = kOwn;
    spec.salt = saltOf(1);
    if (GetParam().keys) {
        spec.identity = &r.identity;
        spec.eph = &r.eph;
    }
    if (GetParam().tag) spec.tagFor = &s.impl.identity.Pub;
    s.log();
    s.impl.handlePunchInit(punch(s.impl.keys.MacKey, spec), v4(198, 51, 100, 7), false);
    Peer* p = s.impl.peer(kHigher);
    EXPECT_EQ(p != nullptr && p->established, GetParam().accepted);
    EXPECT_EQ(p != nullptr, GetParam().accepted);
    if (!GetParam().accepted) {
        EXPECT_TRUE(hasLine(s.log(), "punch без подтверждения закреплённого ключа — punch отклонён: " +
                                         formatMac(kHigher)));
    }
}

INSTANTIATE_TEST_SUITE_P(Punches, PinnedPeerPunch,
                         ::testing::Values(PinnedCase{"no_keys", false, false, false},
                                           PinnedCase{"keys_no_tag", true, false, false},
                                           PinnedCase{"keys_and_tag", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PunchChecks, UnpinnedKeyIsPinnedAndAnotherKeyThenRefused) {
    Side s(kOwn);
    Remote r, impostor;
    PunchSpec spec;
    spec.src = kHigher;
    spec.dst = kOwn;
    spec.salt = saltOf(1);
    spec.identity = &r.identity;
    spec.eph = &r.eph;
    s.impl.handlePunchInit(punch(s.impl.keys.MacKey, spec), v4(198, 51, 100, 7), false);
    Key32 pinned{};
    ASSERT_TRUE(s.impl.peerPinGet(kHigher, pinned));
    EXPECT_EQ(pinned, r.identity.Pub);

    spec.identity = &impostor.identity;
    spec.eph = &impostor.eph;
    spec.tagFor = &s.impl.identity.Pub;
    spec.salt = saltOf(2);
    s.log();
    s.impl.handlePunchInit(punch(s.impl.keys.MacKey, spec), v4(198, 51, 100, 7), false);
    EXPECT_TRUE(hasLine(s.log(), "peer identity key changed — punch отклонён: " + formatMac(kHigher)));
    EXPECT_EQ(s.impl.peer(kHigher)->initSalt, saltOf(1));
}

// A punch's key is pinned only for a sender the table keeps: not for an
// answer the engine ignores, not for a punch a full table turns away, and a
// pin that only a punch made leaves with its record. A listed peer's stays.
TEST(PunchChecks, PinsOnlyForPeersTheTableKeeps) {
    Side s(kOwn);
    const auto punchFrom = [&](std::uint64_t src, std::uint8_t type, const Remote& r) {
        PunchSpec spec;
        spec.type = type;
        spec.src = src;
        spec.dst = kOwn;
        spec.salt = saltOf(std::uint8_t(src));
        spec.identity = &r.identity;
        spec.eph = &r.eph;
        const Packet p = punch(s.impl.keys.MacKey, spec);
        if (type == TypePunchInit)
            s.impl.handlePunchInit(p, v4(198, 51, 100, 7), false);
        else
            s.impl.handlePunchResp(p, v4(198, 51, 100, 7), false);
    };
    const auto pinned = [&](std::uint64_t id) {
        Key32 key{};
        return s.impl.peerPinGet(id, key);
    };
    const Remote first, second, third;

    // Only the responder's answer counts; the initiator's is ignored.
    punchFrom(kHigher, TypePunchResp, first);
    EXPECT_EQ(s.impl.peer(kHigher), nullptr);
    EXPECT_FALSE(pinned(kHigher));

    // A table of listed peers with room for one more.
    constexpr std::uint64_t kListedBase = 0x020000100000ull;
    for (std::uint64_t i = 0; i + 1 < 1024; ++i) {
        PeerInfo info;
        info.MAC = kListedBase + i;
        s.impl.upsertPeer(info);
    }
    punchFrom(kHigher, TypePunchInit, first);
    ASSERT_NE(s.impl.peer(kHigher), nullptr);
    EXPECT_TRUE(pinned(kHigher));
    ASSERT_EQ(s.impl.peers.size(), 1024u);

    // Another invented id takes that record's place, and its pin goes too.
    punchFrom(kHigher + 1, TypePunchInit, second);
    EXPECT_EQ(s.impl.peer(kHigher), nullptr);
    EXPECT_FALSE(pinned(kHigher));
    EXPECT_TRUE(pinned(kHigher + 1));

    // Once listed, the peer keeps its pin; with every record listed, a new
    // id finds no room and leaves no pin.
    PeerInfo listed;
    listed.MAC = kHigher + 1;
    s.impl.upsertPeer(listed);
    punchFrom(kHigher + 2, TypePunchInit, third);
    EXPECT_EQ(s.impl.peer(kHigher + 2), nullptr);
    EXPECT_FALSE(pinned(kHigher + 2));
    EXPECT_TRUE(pinned(kHigher + 1));
    EXPECT_EQ(s.impl.peers.size(), 1024u);
}

TEST(PunchChecks, SenderThatIsNoDeviceIdIsRefusedThreeTimesLoudly) {
    Side s(kOwn);
    for (int i = 0; i < 5; ++i) {
        PunchSpec spec;
        spec.src = 0x061122334455ull;
        spec.dst = kOwn;
        s.impl.handlePunchInit(punch(s.impl.keys.MacKey, spec), v4(198, 51, 100, 7), false);
    }
    const auto lines = s.log();
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines.at(0), "punch: src не похож на MAC устройства (61122334455) — отклонён");
    EXPECT_TRUE(s.impl.peers.empty());
    EXPECT_EQ(s.impl.punchOddSrc, 5);
}

// ---- sessions ----

// The two sides of one exchange derive crossing keys from the X25519 root.
TEST(PeerSessions, BothSidesDeriveTheSameKeysFromTheX25519Root) {
    Side a(kHigher), b(kOwn);  // a initiates
    Peer& pa = *a.impl.peerOrCreate(kOwn);
    Peer& pb = *b.impl.peerOrCreate(kHigher);
    ASSERT_TRUE(x25519Generate(pa.eph));
    ASSERT_TRUE(x25519Generate(pb.eph));
    for (Peer* p : {&pa, &pb}) {
        p->initSalt = saltOf(3);
        p->respSalt = saltOf(4);
        p->initSaltSet = p->respSaltSet = true;
        p->peerStaticSet = true;
    }
    pa.peerEphPub = pb.eph.Pub;
    pa.peerStaticPub = b.impl.identity.Pub;
    pb.peerEphPub = pa.eph.Pub;
    pb.peerStaticPub = a.impl.identity.Pub;
    a.impl.derivePeerSession(pa);
    b.impl.derivePeerSession(pb);
    ASSERT_TRUE(pa.established && pb.established);
    EXPECT_EQ(pa.keyFP, pb.keyFP);
    EXPECT_EQ(pa.keyFP.rfind(formatMac(kHigher) + ">" + formatMac(kOwn) + ":", 0), 0u);
    EXPECT_TRUE(pa.roleInitiator);
    EXPECT_FALSE(pb.roleInitiator);

    Header h = newHeader(TypeDatagram, kNetwork, kHigher, kOwn);
    const Bytes msg = {9, 8, 7};
    const Bytes sealed = pa.sendSess.encrypt(h, msg.data(), msg.size());
    Bytes opened;
    ASSERT_TRUE(pb.recvSess.decrypt(h, sealed.data(), sealed.size(), opened));
    EXPECT_EQ(opened, msg);
    h = newHeader(TypeDatagram, kNetwork, kOwn, kHigher);
    const Bytes back = pb.sendSess.encrypt(h, msg.data(), msg.size());
    ASSERT_TRUE(pa.recvSess.decrypt(h, back.data(), back.size(), opened));

    // The same inputs again keep the running sessions and their counters.
    b.impl.derivePeerSession(pb);
    h = newHeader(TypeDatagram, kNetwork, kOwn, kHigher);
    pb.sendSess.encrypt(h, msg.data(), msg.size());
    EXPECT_EQ(h.Seq, 1u);  // the second packet of the same session
}

// A replayed answer of an exchange that the responder has since renewed
// would bring back the old keys with their counters at 0, so the same
// nonces again: it is ignored and the current sessions go on.
TEST(PeerSessions, ReplayedOldAnswerDoesNotRestartSpentKeys) {
    Side s(kOwn, false);  // initiator toward kLower; network-key root
    Peer& p = *s.impl.peerOrCreate(kLower);
    s.impl.sendPunch(p, PunchInitCampaign, false);
    ASSERT_TRUE(p.initSaltSet);
    PunchSpec first;
    first.type = TypePunchResp;
    first.src = kLower;
    first.dst = kOwn;
    first.salt = saltOf(5);
    const Packet oldAnswer = punch(s.impl.keys.MacKey, first);
    s.impl.handlePunchResp(oldAnswer, v4(198, 51, 100, 7), false);
    ASSERT_TRUE(p.established);

    PunchSpec renewed = first;
    renewed.salt = saltOf(6);
    s.impl.handlePunchResp(punch(s.impl.keys.MacKey, renewed), v4(198, 51, 100, 7), false);
    const std::string current = p.keyFP;
    Header h = newHeader(TypeDatagram, kNetwork, kOwn, kLower);
    const Bytes msg = {1};
    p.sendSess.encrypt(h, msg.data(), msg.size());
    EXPECT_EQ(h.Seq, 0u);

    s.impl.handlePunchResp(oldAnswer, v4(198, 51, 100, 7), false);
    EXPECT_EQ(p.keyFP, current);
    h = newHeader(TypeDatagram, kNetwork, kOwn, kLower);
    p.sendSess.encrypt(h, msg.data(), msg.size());
    EXPECT_EQ(h.Seq, 1u);  // not 0 again: the same session goes on
}

// ---- schedule ----

TEST(PunchSchedule, StalePeerIsResetAndTriedAgainInTheSameTick) {
    Side s(kOwn, false);
    Peer& p = *s.impl.peerOrCreate(kLower);  // the own side initiates
    const SteadyTime now = steadyNow();
    ASSERT_TRUE(p.sendSess.init(randomBytes(32)));
    ASSERT_TRUE(p.recvSess.init(randomBytes(32)));
    p.established = true;
    p.keyFP = "x";
    p.path = PathP2P;
    p.lastRecv = now - 31 * kSecond;
    p.wantUntil = now + 10 * kSecond;
    s.impl.punchPeer(p, now, false);
    EXPECT_EQ(s.log(), std::vector<std::string>{"peer stale, re-punching: " + formatMac(kLower)});
    EXPECT_FALSE(p.established);
    EXPECT_FALSE(p.sendSess.keyed());
    EXPECT_TRUE(p.keyFP.empty());
    EXPECT_EQ(p.path, PathUnknown);
    EXPECT_EQ(p.punchTries, 1);
    EXPECT_TRUE(p.initSaltSet);  // the new try drew a fresh salt
}

TEST(PunchSchedule, CampaignOfEightThenAPause) {
    Side s(kOwn, false);
    Peer& p = *s.impl.peerOrCreate(kLower);
    SteadyTime now = steadyNow();
    p.wantUntil = now + 60 * kSecond;
    for (int tick = 1; tick <= 8; ++tick, now += kSecond) {
        s.impl.punchPeer(p, now, true);
        EXPECT_EQ(p.punchTries, tick);
    }
    s.impl.punchPeer(p, now, true);
    EXPECT_EQ(p.punchTries, 0);
    EXPECT_EQ(p.nextPunchAt, now + 30 * kSecond);
}

TEST(PunchSchedule, ResponderNeverTriesACampaign) {
    Side s(kOwn, false);
    Peer& p = *s.impl.peerOrCreate(kHigher);
    SteadyTime now = steadyNow();
    p.wantUntil = now + 60 * kSecond;
    s.impl.punchPeer(p, now, false);
    EXPECT_EQ(p.lastWakeAt, now);
    s.impl.punchPeer(p, now + kSecond, false);
    EXPECT_EQ(p.lastWakeAt, now);  // at most one wake every 2 s
    s.impl.punchPeer(p, now + 2 * kSecond, false);
    EXPECT_EQ(p.lastWakeAt, now + 2 * kSecond);
    EXPECT_EQ(p.punchTries, 0);
    EXPECT_FALSE(p.initSaltSet);
}

}  // namespace
}  // namespace orvix::test
