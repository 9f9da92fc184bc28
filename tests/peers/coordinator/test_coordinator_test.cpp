// The test coordinator driven by a raw client written from the codec and
// the crypto layer alone, so that a fault in the coordinator shows here and
// not as a puzzling failure of the engine's tests.
#include "tests/peers/coordinator/test_coordinator.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "overlay/protocol/crypto.h"
#include "overlay/protocol/ids.h"
#include "overlay/protocol/keys.h"
#include "overlay/protocol/sealing.h"
#include "overlay/protocol/secretkey.h"
#include "overlay/protocol/session.h"
#include "overlay/protocol/x25519.h"
#include "tests/peers/common/peer_socket.h"
#include "tests/peers/coordinator/session_root.h"

namespace orvix::test {
namespace {

using namespace std::chrono_literals;

// An upper bound, not a pause: receive and waitFor return as soon as their condition is met. A
// test pays the full 30 s only where no packet of the wanted type comes, as in the silent
// registration.
constexpr auto kAnswerWait = 30s;

Bytes toBytes(const X25519Bytes& a) { return Bytes(a.begin(), a.end()); }

// Input shorter than the key leaves the tail zero and longer input is cut, so check the length
// first, as deriveSession does before it converts the coordinator's keys.
X25519Bytes toKey(const Bytes& b) {
    X25519Bytes k{};
    std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
    return k;
}

// What the raw client learnt from one RegisterOk.
struct Admission {
    // Tells whether the reply's tag verified under the network's MAC key. The reply is parsed in
    // either case, so read its fields as the coordinator's word only when this is true.
    bool tagValid = false;
    RegisterOk reply;
};

// A client that speaks the protocol by hand from its own UDP socket.
class RawClient {
public:
    // The coordinator must be started first, because its endpoint is read once here. The network
    // keys follow from the password and network id alone, so a client can tag packets before it is
    // registered.
    RawClient(const TestCoordinator& coord, std::uint64_t mac, bool withIdentity)
        : coord_(coord.endpoint()), mac_(mac), netId_(coord.networkId()),
          keys_(deriveNetworkKeys(coord.password(), coord.networkId())) {
        std::string error;
        EXPECT_TRUE(sock_.bind((127u << 24) | 1, 0, error)) << error;
        if (withIdentity) {
            // Drawn once, so the static key stays the same over repeated registrations. Without it
            // identity_.valid is what registerOnce and deriveSession test to stay with the
            // password root.
            EXPECT_TRUE(x25519Generate(identity_));
        }
    }

    std::uint64_t mac() const { return mac_; }

    // Sends one registration request and reads the answer; when it admits,
    // derives the coordinator session the way the client does.
    std::optional<Admission> registerOnce() {
        RegisterReq req;
        // A fresh salt for each request. It is kept until the reply, because deriveSession needs
        // it together with the coordinator's salt.
        Bytes salt = randomBytes(SaltSize);
        std::copy(salt.begin(), salt.end(), req.Salt.begin());
        req.Timestamp = static_cast<std::uint64_t>(unixSeconds());
        req.Hostname = "raw-" + formatMac(mac_);
        req.OS = "Linux test";
        req.ClientVer = "test";
        req.Label = "raw";
        req.Platform = "rpi";
        req.Serial = "SN-" + formatMac(mac_);
        // Both client keys are sent or neither. The ephemeral pair is replaced on each call and
        // has to survive in eph_ until the reply is processed, so a client can have only one
        // registration under way at a time.
        if (identity_.valid) {
            EXPECT_TRUE(x25519Generate(eph_));
            req.ClientEphPub = toBytes(eph_.Pub);
            req.ClientStaticPub = toBytes(identity_.Pub);
        }
        // The tag is computed over this header as well as the payload, so the packet must be built
        // from the same h, unchanged after sealHmac.
        Header h = newHeader(TypeRegister, netId_, mac_, 0);
        sock_.sendTo(coord_, buildPacket(h, sealHmac(keys_.MacKey, h, req.marshal())));

        // An empty result means that no RegisterOk came in time. A refusal by the coordinator is
        // an Admission whose status is not StatusOK.
        auto p = receive(TypeRegisterOk);
        if (!p) return std::nullopt;
        Admission a;
        a.tagValid = openHmac(keys_.MacKey, p->Header, p->Payload, p->Tag);
        // EXPECT and not ASSERT, since a fatal GoogleTest assertion can only be used in a function
        // that returns void.
        EXPECT_TRUE(RegisterOk::parse(p->Payload.data(), p->Payload.size(), a.reply));
        // A refused or badly tagged reply leaves send_ and recv_ as they were, so a session from
        // an earlier admission stays in place on this side.
        if (a.tagValid && a.reply.Status == StatusOK) deriveSession(salt, a.reply);
        return a;
    }

    // Sends one request over the coordinator session and opens the answer.
    std::optional<Bytes> exchange(std::uint8_t type, const Bytes& payload, std::uint8_t answer) {
        // The answer is matched by type alone. An older packet of the same type still waiting in
        // the socket would be taken for it, so tests that provoke extra packets must read them
        // before the next exchange.
        send(type, payload);
        return receiveOpened(answer);
    }

    void send(std::uint8_t type, const Bytes& payload) {
        // Destination 0 is used for what is meant for the coordinator itself; relay requests name
        // the addressee there and go through sendTo directly.
        sendTo(newHeader(type, netId_, mac_, 0), payload);
    }

    // Seals a payload under the session with a header the caller made.
    void sendTo(Header h, const Bytes& payload) {
        // The header goes into the encryption and then onto the wire, so encrypt comes first and
        // buildPacket takes the same h. That is also why h is a copy the function owns.
        Bytes sealed = send_.encrypt(h, payload.data(), payload.size());
        // A failure here leaves only this helper. The calling test runs on, and an exchange would
        // then wait for an answer to a packet that was not sent.
        ASSERT_FALSE(sealed.empty());
        sock_.sendTo(coord_, buildPacket(h, sealed));
    }

    // The next packet of the type, opened under the session; `replay`
    // tells whether a refusal was the replay window's.
    std::optional<Bytes> receiveOpened(std::uint8_t type, bool* replay = nullptr,
                                       std::chrono::milliseconds wait = kAnswerWait) {
        // Empty stands for two outcomes, no packet in time or one that did not open. Callers set
        // their replay flag to false beforehand, because a timeout returns without touching it.
        auto p = receive(type, wait);
        if (!p) return std::nullopt;
        Bytes plain;
        // Only one packet of the type is tried. A refused one is used up, and the search does not
        // go on to the next.
        if (!recv_.decrypt(p->Header, p->Payload.data(), p->Payload.size(), plain, replay))
            return std::nullopt;
        return plain;
    }

    // Empty when no ack came, it did not open or it did not parse. The ack's status is not judged
    // here, so a test that cares must check it.
    std::optional<HeartbeatAck> heartbeat() {
        Heartbeat hb;
        hb.ClientTime = static_cast<std::uint64_t>(unixSeconds());
        auto plain = exchange(TypeHeartbeat, hb.marshal(), TypeHeartbeatAck);
        HeartbeatAck ack;
        if (!plain || !HeartbeatAck::parse(plain->data(), plain->size(), ack)) return std::nullopt;
        return ack;
    }

    // Waits for the next packet of the type; other types are skipped. What
    // is waiting already is looked at even with no time to wait.
    std::optional<Packet> receive(std::uint8_t type, std::chrono::milliseconds wait = kAnswerWait) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        Bytes buf;
        Endpoint from;
        for (;;) {
            // Reading comes before the deadline check, and continue goes straight back to reading,
            // so the waiting packets are drained first. Packets of other types are discarded for
            // good: waiting for a TypeRelay loses a HeartbeatAck that lies before it.
            if (sock_.receive(buf, from)) {
                Packet p;
                if (parsePacket(buf.data(), buf.size(), p) && p.Header.Type == type) return p;
                continue;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            // Short waits bring the loop back to the deadline check even when nothing arrives.
            sock_.wait(10ms);
        }
    }

    PeerSocket& socket() { return sock_; }
    const Keys& keys() const { return keys_; }

private:
    void deriveSession(const Bytes& salt, const RegisterOk& ok) {
        // The password root is the default and is replaced only when both server keys have 32
        // bytes and this client has an identity. With ServerKeys::Always and a client without
        // keys, the reply carries keys but the root stays the password's.
        Bytes root = keys_.EncKey;
        if (ok.ServerEphPub.size() == 32 && ok.ServerStaticPub.size() == 32 && identity_.valid) {
            // The client's four agreements, in its order.
            X25519Bytes se = toKey(ok.ServerEphPub), ss = toKey(ok.ServerStaticPub);
            Bytes v1, v2, v3, v4;
            ASSERT_TRUE(x25519Shared(eph_, se, v1));
            ASSERT_TRUE(x25519Shared(eph_, ss, v2));
            ASSERT_TRUE(x25519Shared(identity_, se, v3));
            ASSERT_TRUE(x25519Shared(identity_, ss, v4));
            // The order in both lists is part of the derivation: the public keys go client
            // ephemeral, server ephemeral, client static, server static. Swapping two entries
            // gives another root, and the first sealed packet would fail to open at the other end.
            root = sessionRootX({v1, v2, v3, v4}, {toBytes(eph_.Pub), ok.ServerEphPub,
                                                   toBytes(identity_.Pub), ok.ServerStaticPub});
        }
        // Both salts enter, so two admissions differ in their keys even under the unchanging
        // password root. The client is the initiator: it seals with i2r and opens with r2i.
        SessionKeys sk = deriveSessionKeys(root, salt, Bytes(ok.Salt.begin(), ok.Salt.end()),
                                           formatMac(mac_), "server", "srv");
        // A new admission re-keys both directions in place. As in registerOnce's sends, an ASSERT
        // that fails here ends only this function, and registerOnce still returns the admission.
        ASSERT_TRUE(send_.init(sk.i2r));
        ASSERT_TRUE(recv_.init(sk.r2i));
    }

    Endpoint coord_;
    std::uint64_t mac_;
    std::uint32_t netId_;
    Keys keys_;
    PeerSocket sock_;
    X25519Key identity_;
    X25519Key eph_;
    Session send_;
    // Holds the receiving side's replay window, which the replayed acknowledgement test relies on.
    // It must therefore live as long as the client and not be created per packet.
    Session recv_;
};

// GoogleTest builds a new fixture for each test, so the coordinator starts with zero counts and no
// clients, and tests may compare counters with exact values.
class CoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // coordinator that is not bound.
        ASSERT_TRUE(coord.start(error)) << error;
    }
    TestCoordinator coord;
};

TEST(CoordinatorStart, EachCoordinatorTakesItsOwnLoopbackAddressNamedByItsKey) {
    TestCoordinator a, b;
    std::string error;
    ASSERT_TRUE(a.start(error)) << error;
    ASSERT_TRUE(b.start(error)) << error;
    // Both listen on the same fixed port, so only different addresses let them run side by side.
    EXPECT_NE(a.address(), b.address());
    for (TestCoordinator* c : {&a, &b}) {
        SecretKey key;
        ASSERT_TRUE(decodeSecretKey(c->networkKey(), key, error)) << error;
        EXPECT_EQ(key.Address, c->address());
        EXPECT_EQ(key.Password, c->password());
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(c->address().rfind("127.", 0), 0u);
    }
    // A second start on a running coordinator must be refused, not bind again.
    EXPECT_FALSE(a.start(error));
}

TEST(CoordinatorStart, UpperCasePasswordIsKeptAsTheKeyTextCarriesIt) {
    CoordinatorSettings settings;
    settings.password = "ABCDEF12";
    TestCoordinator coord(settings);
    std::string error;
    ASSERT_TRUE(coord.start(error)) << error;
    SecretKey key;
    ASSERT_TRUE(decodeSecretKey(coord.networkKey(), key, error)) << error;
    // "ABCDEF12" has to come back as "abcdef12" from both sides. The keys are derived from this
    // text, so a difference in case alone would make the tag check below fail.
    EXPECT_EQ(coord.password(), key.Password);
    EXPECT_EQ(coord.networkId(), deriveNetworkId(key.Password));
    RawClient client(coord, 0x020000000030, false);
    auto a = client.registerOnce();
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->tagValid);
}

TEST(CoordinatorStart, RefusesSettingsNoClientCouldUse) {
    // The first password has five characters where eight are needed, and the second network has
    // three octets before the prefix. Both must be refused by the constructor, before any socket
    // is involved.
    for (auto [password, cidr] : {std::pair{"12345", "10.77.0.0/16"}, std::pair{"", "10.77.0/16"}}) {
        CoordinatorSettings settings;
        settings.password = password;
        settings.cidr = cidr;
        EXPECT_THROW(TestCoordinator{settings}, std::runtime_error) << password << " " << cidr;
    }
}

TEST_F(CoordinatorTest, AdmitsWithThePasswordRootAndAnswersHeartbeatAndDirectory) {
    DeviceInfo board;
    board.MAC = 0x02aabbccddee;
    board.Name = "board-1";
    board.Platform = "rpi";
    board.Online = 1;
    coord.addDevice(board);

    RawClient client(coord, 0x020000000001, false);
    auto a = client.registerOnce();
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->tagValid);
    ASSERT_EQ(a->reply.Status, StatusOK);
    EXPECT_TRUE(a->reply.ServerEphPub.empty());
    ASSERT_EQ(a->reply.AssignedIPs.size(), 1u);
    std::uint32_t net = 0;
    int prefix = 0;
    ASSERT_TRUE(parseCidr(a->reply.CIDR, net, prefix));
    EXPECT_EQ(a->reply.AssignedIPs[0] & maskForPrefix(prefix), net);

    auto ack = client.heartbeat();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->Status, StatusOK);
    EXPECT_EQ(ack->AssignedIPs, a->reply.AssignedIPs);
    EXPECT_FALSE(ack->HaveGeneration);

    auto plain = client.exchange(TypeDirectory, Directory{}.marshal(), TypeDirectoryOk);
    ASSERT_TRUE(plain);
    DirectoryOk dir;
    ASSERT_TRUE(DirectoryOk::parse(plain->data(), plain->size(), dir));
    // One registered client and one added device. The checks below also fix the order, with
    // registered clients ahead of devices from addDevice.
    ASSERT_EQ(dir.Devices.size(), 2u);
    EXPECT_EQ(dir.Devices[0].MAC, client.mac());
    EXPECT_EQ(dir.Devices[0].Platform, "rpi");
    EXPECT_EQ(dir.Devices[1].Name, "board-1");

    auto n = coord.counts();
    EXPECT_EQ(n.registrations, 1u);
    EXPECT_EQ(n.heartbeats, 1u);
    EXPECT_EQ(n.directories, 1u);
    auto seen = coord.lastRegisterRequest();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->request.Hostname, "raw-02:00:00:00:00:01");
    auto view = coord.client(client.mac());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->root, "password");
    EXPECT_EQ(view->heartbeats, 1u);
}

// One row of the key matrix: what the coordinator is told to send, whether the client has an
// identity, whether the reply should carry a static key, and the root that both ends should arrive
// at.
struct KeyCase {
    const char* name;
    ServerKeys mode;
    bool clientKeys;
    bool replyKeys;
    const char* root;
};

// GoogleTest finds this by argument lookup and prints the case's name in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const KeyCase& k, std::ostream* os) { *os << k.name; }

class CoordinatorKeys : public CoordinatorTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(CoordinatorKeys, DerivesTheSessionTheClientDerives) {
    const KeyCase& k = GetParam();
    coord.setServerKeys(k.mode);
    RawClient client(coord, 0x020000000002, k.clientKeys);
    auto a = client.registerOnce();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->reply.Status, StatusOK);
    EXPECT_EQ(a->reply.ServerStaticPub.size() == 32, k.replyKeys);
    if (k.replyKeys) {
        EXPECT_EQ(a->reply.ServerStaticPub, coord.staticPublicKey());
    }
    // The real proof that both ends agree: the request opens at the coordinator and the ack opens
    // here only if both derived the same session keys.
    EXPECT_TRUE(client.heartbeat());
    auto view = coord.client(client.mac());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->root, k.root);
}

// The last row is the odd one: the reply has keys, but a client without an identity cannot use
// them, so both ends must fall back to the password root. The names become test name suffixes, so
// they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Modes, CoordinatorKeys,
    ::testing::Values(KeyCase{"x25519", ServerKeys::WhenClientHasKeys, true, true, "x25519"},
                      KeyCase{"omitted", ServerKeys::Omit, true, false, "password"},
                      KeyCase{"keyless", ServerKeys::WhenClientHasKeys, false, false, "password"},
                      KeyCase{"forced", ServerKeys::Always, false, true, "password"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoordinatorTest, WrongStaticKeyIsAnotherStableKeyThatStillKeysTheSession) {
    RawClient client(coord, 0x020000000003, true);
    auto first = client.registerOnce();
    ASSERT_TRUE(first);
    coord.setWrongStaticKey(true);
    // Registering again with the same client keeps its identity, so a change in the presented
    // server key can come only from the switch.
    auto second = client.registerOnce();
    ASSERT_TRUE(second);
    EXPECT_NE(first->reply.ServerStaticPub, second->reply.ServerStaticPub);
    EXPECT_EQ(second->reply.ServerStaticPub, coord.staticPublicKey());
    EXPECT_TRUE(client.heartbeat());
    coord.setWrongStaticKey(false);
    auto third = client.registerOnce();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->reply.ServerStaticPub, first->reply.ServerStaticPub);
}

TEST_F(CoordinatorTest, RejectsWithEveryStatusAndCanSpoilItsTag) {
    RawClient client(coord, 0x020000000004, false);
    // Relies on the status values being consecutive. A status added after StatusDeviceUnlinked is
    // covered only once the upper bound is moved.
    for (std::uint8_t status = StatusAuthFailed; status <= StatusDeviceUnlinked; ++status) {
        coord.setRegisterStatus(status);
        auto a = client.registerOnce();
        ASSERT_TRUE(a) << int(status);
        EXPECT_TRUE(a->tagValid);
        EXPECT_EQ(a->reply.Status, status);
    }
    EXPECT_TRUE(coord.clients().empty());

    // Back to an admitting status, so that the tag is the only thing wrong with the next reply.
    coord.setRegisterStatus(StatusOK);
    coord.setBadRegisterHmac(true);
    auto spoiled = client.registerOnce();
    ASSERT_TRUE(spoiled);
    EXPECT_FALSE(spoiled->tagValid);
}

TEST_F(CoordinatorTest, RepliesAfterTheRegisterDelay) {
    coord.setRegisterDelay(200ms);
    RawClient client(coord, 0x020000000005, true);
    auto a = client.registerOnce();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->reply.Status, StatusOK);
    // The late reply must still belong to the salt and ephemeral key of its request; otherwise the
    // sessions would differ and this heartbeat would fail.
    EXPECT_TRUE(client.heartbeat());
}

TEST_F(CoordinatorTest, ReplayedAcknowledgementIsCaughtByTheClientsWindow) {
    RawClient client(coord, 0x020000000006, false);
    ASSERT_TRUE(client.registerOnce());
    ASSERT_TRUE(client.heartbeat());
    // The client has already read the original, so the next ack in its socket is the copy, sealed
    // under the right keys and refused only by the window.
    ASSERT_TRUE(coord.resendLastHeartbeatAck(client.mac()));
    bool replay = false;
    EXPECT_FALSE(client.receiveOpened(TypeHeartbeatAck, &replay));
    EXPECT_TRUE(replay);

    coord.setReplayAcks(true);
    ASSERT_TRUE(client.heartbeat());  // the fresh one comes first
    replay = false;
    // The second ack of this round repeats the one from the first heartbeat, which the window has
    // already seen.
    EXPECT_FALSE(client.receiveOpened(TypeHeartbeatAck, &replay));
    EXPECT_TRUE(replay);
}

TEST_F(CoordinatorTest, AcknowledgementCarriesGenerationAndConfigurationChanges) {
    RawClient client(coord, 0x020000000007, false);
    ASSERT_TRUE(client.registerOnce());
    auto before = client.heartbeat();
    ASSERT_TRUE(before);
    coord.setAckPeers(AckPeers::Generation);
    std::uint32_t version = coord.bumpConfigVersion();
    // Registration raises the generation too, so the test compares with the returned value and not
    // a fixed number. Nothing else raises it before the next heartbeat.
    std::uint64_t gen = coord.bumpPeersGeneration();
    auto after = client.heartbeat();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->ConfigVersion, version);
    EXPECT_NE(after->ConfigVersion, before->ConfigVersion);
    EXPECT_TRUE(after->HaveGeneration);
    EXPECT_EQ(after->PeersGeneration, gen);
}

TEST_F(CoordinatorTest, TwoClientsSeeEachOtherResolveAndLeave) {
    RawClient a(coord, 0x020000000010, true), b(coord, 0x020000000011, true);
    ASSERT_TRUE(a.registerOnce());
    auto bAdmitted = b.registerOnce();
    ASSERT_TRUE(bAdmitted);
    // The list names the other member and leaves out the client that receives it.
    ASSERT_EQ(bAdmitted->reply.Peers.size(), 1u);
    EXPECT_EQ(bAdmitted->reply.Peers[0].MAC, a.mac());

    // The first client registered before the second existed, so it learns of it only through this
    // ack.
    auto ack = a.heartbeat();
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->Peers.size(), 1u);
    EXPECT_EQ(ack->Peers[0].MAC, b.mac());
    EXPECT_EQ(ack->Peers[0].IPs, bAdmitted->reply.AssignedIPs);

    struct ResolveCase {
        std::uint8_t mode;
        std::uint32_t ip;
        std::uint64_t mac;
        std::uint8_t status;
        std::size_t owners;
    } cases[] = {{ResolveByIP, bAdmitted->reply.AssignedIPs[0], 0, StatusOK, 1},
                 {ResolveByIP, 0x0a4dfffe, 0, StatusOK, 0},
                 {ResolveByMAC, 0, b.mac(), StatusOK, 1},
                 {ResolveAll, 0, 0, StatusOK, 1},
                 {7, 0, b.mac(), StatusProtocolError, 0}};
    for (const auto& c : cases) {
        Resolve req;
        req.Mode = c.mode;
        req.IP = c.ip;
        req.MAC = c.mac;
        auto plain = a.exchange(TypeResolve, req.marshal(), TypeResolveOk);
        ASSERT_TRUE(plain);
        ResolveOk ok;
        ASSERT_TRUE(ResolveOk::parse(plain->data(), plain->size(), ok));
        EXPECT_EQ(ok.Status, c.status);
        EXPECT_EQ(ok.Mode, c.mode);
        EXPECT_EQ(ok.Peers.size(), c.owners) << int(c.mode) << " " << c.ip;
    }

    auto bView = coord.client(b.mac());
    ASSERT_TRUE(bView);
    PeerKey key;
    key.MAC = b.mac();
    // Works because this client registered with an identity, so staticPub is filled. For a client
    // without one it is empty and the key would stay as constructed.
    std::copy(bView->staticPub.begin(), bView->staticPub.end(), key.StaticPub.begin());
    ASSERT_TRUE(coord.sendPeerKeys(a.mac(), {key}));
    auto plain = a.receiveOpened(TypePeerKeys);
    ASSERT_TRUE(plain);
    PeerKeysMsg keys;
    ASSERT_TRUE(PeerKeysMsg::parse(plain->data(), plain->size(), keys));
    ASSERT_EQ(keys.Peers.size(), 1u);
    EXPECT_EQ(keys.Peers[0].MAC, b.mac());

    b.send(TypeBye, {});
    // A Bye has no answer, and the two clients use separate sockets. Without this wait the other
    // client's heartbeat could be handled first and still list the peer.
    ASSERT_TRUE(coord.waitFor([&] { return coord.counts().byes == 1; }, kAnswerWait));
    auto later = a.heartbeat();
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->Peers.empty());
    // Leaving does not remove the record; it stays readable with online false.
    EXPECT_EQ(coord.client(b.mac())->online, false);
}

TEST_F(CoordinatorTest, SilenceRecordsRequestsAndRefusedPacketsAreCounted) {
    RawClient client(coord, 0x020000000020, false);
    coord.setSilent(true);
    EXPECT_FALSE(client.registerOnce());
    EXPECT_EQ(coord.counts().registrations, 1u);
    EXPECT_TRUE(coord.clients().empty());
    coord.setSilent(false);

    // A request of another network and one whose tag does not verify.
    RegisterReq req;
    // Flipping the lowest bit gives a different network id. The tag is made over this very header
    // with the right key, so the network is all that is wrong.
    Header foreign = newHeader(TypeRegister, coord.networkId() ^ 1, client.mac(), 0);
    client.socket().sendTo(coord.endpoint(),
                           buildPacket(foreign, sealHmac(client.keys().MacKey, foreign, req.marshal())));
    Header own = newHeader(TypeRegister, coord.networkId(), client.mac(), 0);
    Bytes sealed = sealHmac(client.keys().MacKey, own, req.marshal());
    // The tag ends the sealed bytes, so changing the last byte spoils the tag and leaves the
    // payload intact.
    sealed.back() ^= 0x80;
    client.socket().sendTo(coord.endpoint(), buildPacket(own, sealed));
    EXPECT_TRUE(coord.waitFor([&] { return coord.counts().dropped == 2; }, kAnswerWait));
    EXPECT_EQ(coord.counts().registrations, 1u);
}


// A packet that one client wraps for another comes out unchanged inside a
// TypeRelay under the addressee's session; foreign or unrelayable inner
// packets, and everything while the relay is off, go nowhere.
TEST_F(CoordinatorTest, RelayCarriesPeerPacketsBetweenClientsOnly) {
    RawClient a(coord, 0x020000000030, true), b(coord, 0x020000000031, true);
    ASSERT_TRUE(a.registerOnce());
    ASSERT_TRUE(b.registerOnce());

    // Wraps an inner packet in a relay request from the first client and returns the inner bytes
    // for comparison. The outer sender is fixed while the inner one can be chosen, which lets a
    // case make the two disagree.
    auto sendRelay = [&](std::uint8_t innerType, std::uint64_t innerSrc, std::uint64_t dst) {
        Bytes packet = buildPacket(newHeader(innerType, coord.networkId(), innerSrc, dst),
                                   Bytes{1, 2, 3, 4, 5});
        Header h = newHeader(TypeRelayReq, coord.networkId(), a.mac(), dst);
        a.sendTo(h, packet);
        return packet;
    };

    Bytes sent = sendRelay(TypeDatagram, a.mac(), b.mac());
    auto got = b.receiveOpened(TypeRelay);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, sent);
    EXPECT_EQ(coord.counts().relayed, 1u);

    // Each row changes one argument of the accepted call above, so a drop points to that one
    // condition.
    struct Refused {
        const char* what;
        std::uint8_t innerType;
        std::uint64_t innerSrc;
        std::uint64_t dst;
    } refused[] = {
        {"an inner type no peer takes", TypeHeartbeat, a.mac(), b.mac()},
        {"an inner sender other than the wrapper", TypeDatagram, b.mac(), b.mac()},
        {"an addressee that is not a member", TypeDatagram, a.mac(), 0x0200000000ff},
        {"the wrapper itself", TypeDatagram, a.mac(), a.mac()},
    };
    for (const auto& r : refused) {
        // Read anew for each row and awaited before the next, so that a missing drop is reported
        // under the right description.
        auto before = coord.counts().relayDropped;
        sendRelay(r.innerType, r.innerSrc, r.dst);
        EXPECT_TRUE(coord.waitFor([&] { return coord.counts().relayDropped == before + 1; },
                                  kAnswerWait))
            << r.what;
    }

    coord.setRelay(false);
    const auto dropped = coord.counts().relayDropped;
    sendRelay(TypeDatagram, a.mac(), b.mac());
    // Once the request is counted as dropped, nothing is on its way to b.
    ASSERT_TRUE(coord.waitFor([&] { return coord.counts().relayDropped == dropped + 1; }, kAnswerWait));
    // A wait of 0 ms still looks at what has arrived, so the check is quick and yet would see a
    // packet that was carried.
    EXPECT_FALSE(b.receiveOpened(TypeRelay, nullptr, 0ms));
    EXPECT_EQ(coord.counts().relayed, 1u);
}

// The probe's Discover is answered only under the network's MAC key, with
// the name when it was asked for.
TEST_F(CoordinatorTest, DiscoverIsAnsweredWithTheNetworkName) {
    // This client does not register: a probe needs only the network's MAC key, not a session.
    RawClient client(coord, 0x020000000040, false);
    struct Case {
        bool wantName;
        bool goodTag;
        bool answered;
        std::string name;
    } cases[] = {{true, true, true, "Tarvex test network"},
                 {false, true, true, ""},
                 {true, false, false, ""}};
    for (const auto& c : cases) {
        Discover req;
        req.Timestamp = 7;
        req.WantName = c.wantName;
        Header h = newHeader(TypeDiscover, coord.networkId(), client.mac(), 0);
        Bytes sealed = sealHmac(client.keys().MacKey, h, req.marshal());
        // Lands in the tag, which comes last, so the request itself stays well formed.
        if (!c.goodTag) sealed.back() ^= 1;
        // Taken before sending; read afterwards, it might already include this packet and the wait
        // below would run out.
        const auto dropped = coord.counts().dropped;
        client.socket().sendTo(coord.endpoint(), buildPacket(h, sealed));
        if (!c.answered) {
            // Refused once counted, and nothing came back for it.
            ASSERT_TRUE(coord.waitFor([&] { return coord.counts().dropped > dropped; }, kAnswerWait));
            EXPECT_FALSE(client.receive(TypeDiscoverOk, 0ms).has_value());
            continue;
        }
        auto p = client.receive(TypeDiscoverOk);
        ASSERT_TRUE(p.has_value());
        EXPECT_TRUE(openHmac(client.keys().MacKey, p->Header, p->Payload, p->Tag));
        DiscoverOk ok;
        ASSERT_TRUE(DiscoverOk::parse(p->Payload.data(), p->Payload.size(), ok));
        EXPECT_EQ(ok.NetworkName, c.name);
        // The reply is addressed to the sender of the probe, although that sender was never
        // admitted.
        EXPECT_EQ(p->Header.DstID, client.mac());
    }
}

}  // namespace
}  // namespace orvix::test
