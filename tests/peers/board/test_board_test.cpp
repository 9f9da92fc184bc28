// The test board against the test coordinator: it registers as a board and
// appears in the directory, two boards punch in either role and exchange
// datagrams under matching sessions, and the SSH service joins a channel to
// a TCP service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "station/board/ssh_frames.h"
#include "tests/peers/board/control_service.h"
#include "tests/peers/board/h264_rtp_sequence.h"
#include "tests/peers/board/mavlink_heartbeat.h"
#include "tests/peers/board/stream_feed.h"
#include "tests/peers/board/test_board.h"
#include "tests/peers/coordinator/test_coordinator.h"

namespace orvix::test {
namespace {

using namespace std::chrono_literals;

// The longest a wait may last before a test counts as failed. It is a ceiling and not an expected
// duration, so a passing run normally ends far sooner.
constexpr auto kWait = 30s;

// Gives each test its own running coordinator. Boards held by a test body or a derived fixture are
// destroyed before this base class's member, so the coordinator outlives them.
class BoardTest : public ::testing::Test {
protected:
    // Virtual so that a derived fixture can change the coordinator before it starts. SetUp makes
    // the call after construction has finished, so the override is the one that runs. The
    // one-second heartbeat keeps tests that wait for several acks or for a refreshed peer list
    // well inside kWait.
    virtual CoordinatorSettings coordinatorSettings() const {
        CoordinatorSettings s;
        s.heartbeatIntervalSec = 1;
        return s;
    }

    void SetUp() override {
        coordinator = std::make_unique<TestCoordinator>(coordinatorSettings());
        std::string error;
        ASSERT_TRUE(coordinator->start(error)) << error;
    }

    // Reads the key from the live coordinator, so it can only be called once BoardTest::SetUp has
    // run.
    BoardSettings settingsFor(const std::string& serial, const std::string& name) const {
        BoardSettings b;
        b.networkKey = coordinator->networkKey();
        b.serial = serial;
        b.name = name;
        return b;
    }

    // Starts a board and waits until it is registered. The checks are EXPECT because a gtest
    // ASSERT cannot be used in a function that returns a value; the caller therefore gets a
    // non-null board even when starting failed, with the failure already recorded.
    std::unique_ptr<TestBoard> startBoard(const BoardSettings& s) {
        auto board = std::make_unique<TestBoard>(s);
        std::string error;
        EXPECT_TRUE(board->start(error)) << error;
        EXPECT_TRUE(board->waitFor([&] { return board->registered(); }, kWait));
        return board;
    }

    std::unique_ptr<TestCoordinator> coordinator;
};

struct RegisterCase {
    const char* label;
    bool withIdentity;
    const char* root;
};

class BoardRegisters : public BoardTest, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(BoardRegisters, AppearsInTheDirectoryAsABoard) {
    BoardSettings s = settingsFor("rover-serial-1", "Rover 1");
    s.withIdentity = GetParam().withIdentity;
    auto board = startBoard(s);
    const std::uint64_t id = board->deviceId();
    EXPECT_EQ(id, TestBoard::deviceIdForSerial("rover-serial-1"));
    // Bits 40 and up hold the value 2, so ids of this kind lie between 0x020000000000 and
    // 0x02ffffffffff.
    EXPECT_EQ(id >> 40, 0x02u);

    auto view = coordinator->client(id);
    // Must be an ASSERT: the lines below dereference the view.
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->platform, "rpi");
    EXPECT_EQ(view->serial, "rover-serial-1");
    EXPECT_EQ(view->hostname, "Rover 1");
    EXPECT_TRUE(view->online);
    EXPECT_EQ(view->root, GetParam().root);
    EXPECT_EQ(view->staticPub, board->identityPublicKey());
    // The session holds: heartbeats are opened and answered.
    EXPECT_TRUE(board->waitFor([&] { return board->counts().heartbeatAcks >= 2; }, kWait));
    EXPECT_FALSE(board->assignedIPs().empty());
}

// The label becomes the last part of the test name, so it has to be unique in the list and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Identity, BoardRegisters,
                         ::testing::Values(RegisterCase{"WithIdentity", true, "x25519"},
                                           RegisterCase{"WithoutIdentity", false, "password"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(BoardTest, SaysByeWhenStoppedAndKeepsItsKeyOverARestart) {
    auto board = startBoard(settingsFor("rover-bye", "Rover"));
    const std::uint64_t id = board->deviceId();
    // A copy taken before the stop, so the comparison after the restart is against the earlier key
    // and not against the board's current one.
    const Bytes key = board->identityPublicKey();
    board->stop();
    // The goodbye travels over the network, so its arrival has to be waited for. The directory
    // entry outlives it: the next line still finds the client, now marked offline.
    EXPECT_TRUE(coordinator->waitFor([&] { return coordinator->counts().byes == 1; }, kWait));
    EXPECT_FALSE(coordinator->client(id)->online);

    std::string error;
    // The same TestBoard object is started a second time, so the test covers a key kept within
    // that object across stop and start.
    ASSERT_TRUE(board->start(error)) << error;
    ASSERT_TRUE(board->waitFor([&] { return board->registered(); }, kWait));
    EXPECT_EQ(board->identityPublicKey(), key);
    EXPECT_TRUE(coordinator->client(id)->online);
}

// One combination of who asks for the connection and which sides hold an identity. The root is
// "x25519" only where both sides have one; a single side without it brings both down to
// "password".
struct PunchCase {
    const char* label;
    bool initiatorCalls;       // who wants the other: the initiator, or the responder (a wake)
    bool initiatorIdentity;
    bool responderIdentity;
    const char* root;
};

class BoardPunch : public BoardTest, public ::testing::WithParamInterface<PunchCase> {};

TEST_P(BoardPunch, EstablishesMatchingSessionsAndCarriesDatagrams) {
    const PunchCase& c = GetParam();
    BoardSettings rs = settingsFor("responder-board", "Responder");
    rs.withIdentity = c.responderIdentity;
    auto responder = startBoard(rs);
    // The role follows from the ids: the board with the higher id is the initiator. serialForRole
    // finds a serial whose device id falls on the wanted side of the given one, so the responder
    // must be running first to supply its id.
    BoardSettings is = settingsFor(TestBoard::serialForRole("initiator", responder->deviceId(), true),
                                   "Initiator");
    is.withIdentity = c.initiatorIdentity;
    is.echo = false;  // one side echoes, or the datagram would circle forever
    auto initiator = startBoard(is);
    const std::uint64_t iid = initiator->deviceId();
    const std::uint64_t rid = responder->deviceId();
    ASSERT_GT(iid, rid);

    // Both sides learn the other's address before either one connects, so this test does not
    // depend on the peer lists that the coordinator hands out.
    initiator->addPeerEndpoint(rid, responder->endpoint());
    responder->addPeerEndpoint(iid, initiator->endpoint());
    if (c.initiatorCalls) {
        initiator->connectTo(rid);
    } else {
        // Asking from this side does not swap the roles: the checks on a.initiator and b.initiator
        // below hold for this case too.
        responder->connectTo(iid);
    }
    // The two ends can finish at different moments, so both are required. Until then peer() may
    // have nothing to give, which is why each result is tested before it is dereferenced.
    auto established = [&] {
        auto a = initiator->peer(rid);
        auto b = responder->peer(iid);
        return a && b && a->established && b->established;
    };
    ASSERT_TRUE(initiator->waitFor(established, kWait));
    auto a = *initiator->peer(rid);
    auto b = *responder->peer(iid);
    EXPECT_TRUE(a.initiator);
    EXPECT_FALSE(b.initiator);
    EXPECT_EQ(a.keyFP, b.keyFP);
    EXPECT_EQ(a.root, c.root);
    EXPECT_EQ(b.root, c.root);
    EXPECT_EQ(a.path, PathP2P);

    const Bytes hello = {1, 'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(initiator->sendDatagram(rid, hello));
    // The echo can only come back after the responder has received the datagram, so this one wait
    // also covers the read of responder->datagrams() below.
    ASSERT_TRUE(initiator->waitFor([&] { return !initiator->datagrams().empty(); }, kWait));
    auto got = responder->datagrams();
    // Exactly one, not at least one: a duplicate delivery, or a datagram bouncing between the two
    // boards, would fail here.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].from, iid);
    EXPECT_EQ(got[0].data, hello);
    EXPECT_FALSE(got[0].viaRelay);
    auto echoed = initiator->datagrams();
    ASSERT_EQ(echoed.size(), 1u);
    EXPECT_EQ(echoed[0].from, rid);
    EXPECT_EQ(echoed[0].data, hello);
    EXPECT_EQ(initiator->counts().decryptFailures, 0u);
    EXPECT_EQ(responder->counts().decryptFailures, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Roles, BoardPunch,
    ::testing::Values(PunchCase{"InitiatorWants", true, true, true, "x25519"},
                      PunchCase{"ResponderWakes", false, true, true, "x25519"},
                      PunchCase{"ResponderWithoutIdentity", true, true, false, "password"},
                      PunchCase{"NeitherHasIdentity", true, false, false, "password"}),
    [](const auto& info) { return std::string(info.param.label); });

// The initiator registers first, so it learns of the responder only from
// the coordinator's later answers: a full peer list in each HeartbeatAck, or
// a new peers generation that it resolves.
class BoardPeerLists : public BoardTest, public ::testing::WithParamInterface<AckPeers> {};

TEST_P(BoardPeerLists, CoordinatorListsGiveTheCandidates) {
    // Set before any board registers, so that the chosen mode applies from the first ack on.
    coordinator->setAckPeers(GetParam());
    const std::string responderSerial = "lists-responder";
    // The id can be computed from the serial alone, so the initiator's serial can be chosen before
    // the responder exists. That is what allows the initiator to register first.
    const std::uint64_t rid = TestBoard::deviceIdForSerial(responderSerial);
    BoardSettings is = settingsFor(TestBoard::serialForRole("lists", rid, true), "Initiator");
    is.echo = false;
    auto initiator = startBoard(is);
    auto responder = startBoard(settingsFor(responderSerial, "Responder"));
    // No addPeerEndpoint is called in this test, so the candidates can only have come by way of
    // the coordinator. Connecting waits until there is at least one.
    ASSERT_TRUE(initiator->waitFor(
        [&] {
            auto p = initiator->peer(rid);
            return p && !p->candidates.empty();
        },
        kWait));
    initiator->connectTo(rid);
    ASSERT_TRUE(initiator->waitFor(
        [&] {
            auto p = initiator->peer(rid);
            return p && p->established;
        },
        kWait));
    EXPECT_EQ(initiator->peer(rid)->path, PathP2P);
    // Only the generation mode makes the board ask for the list in a request of its own; the full
    // list arrives inside the ack, so no resolve is required there.
    if (GetParam() == AckPeers::Generation) {
        EXPECT_GE(coordinator->counts().resolves, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(AckPeers, BoardPeerLists, ::testing::Values(AckPeers::FullList, AckPeers::Generation),
                         [](const auto& info) {
                             return std::string(info.param == AckPeers::FullList ? "FullList" : "Generation");
                         });

// Two boards in their roles, told of each other's endpoints and punched up.
class BoardPair : public BoardTest {
protected:
    // With establish false it stops after the endpoints are exchanged and before connectTo, so
    // that a test can set a board's switches before the first punch goes out.
    void startPair(bool establish) {
        responder = startBoard(settingsFor("pair-responder", "Responder"));
        BoardSettings is = settingsFor(TestBoard::serialForRole("pair", responder->deviceId(), true), "Initiator");
        is.echo = false;
        initiator = startBoard(is);
        iid = initiator->deviceId();
        rid = responder->deviceId();
        initiator->addPeerEndpoint(rid, responder->endpoint());
        responder->addPeerEndpoint(iid, initiator->endpoint());
        if (!establish) return;
        initiator->connectTo(rid);
        ASSERT_TRUE(initiator->waitFor([&] { return bothEstablished(); }, kWait));
    }
    // Uses the ids that startPair stores, so it is meaningful only after that call. A side that
    // does not know its peer yet counts as not established.
    bool bothEstablished() const {
        auto a = initiator->peer(rid);
        auto b = responder->peer(iid);
        return a && b && a->established && b->established;
    }

    std::unique_ptr<TestBoard> responder;
    std::unique_ptr<TestBoard> initiator;
    std::uint64_t iid = 0;
    std::uint64_t rid = 0;
};

TEST_F(BoardPair, RotatedIdentityIsRefusedByThePeerThatPinnedTheOldOne) {
    startPair(true);
    // Copied before the rotation, as it serves both to show that the key changed and to show that
    // the responder's pin did not.
    const Bytes oldKey = initiator->identityPublicKey();
    EXPECT_EQ(responder->peer(iid)->peerStaticPub, oldKey);
    initiator->rotateIdentity();
    EXPECT_NE(initiator->identityPublicKey(), oldKey);
    // Data makes the peer warm, so the initiator's next keep-alive poke
    // carries the new key.
    ASSERT_TRUE(initiator->sendDatagram(rid, {9}));
    // The refusal is seen on the responder, which compares the key in the punch with the one it
    // pinned in the first exchange.
    ASSERT_TRUE(responder->waitFor([&] { return responder->counts().punchesRejected >= 1; }, kWait));
    EXPECT_EQ(responder->counts().punchTagsVerified, 0u);
    // A refused punch must not replace the pin; otherwise a second attempt with the new key would
    // be accepted.
    EXPECT_EQ(responder->peer(iid)->peerStaticPub, oldKey);
}

TEST_F(BoardPair, PunchesAfterThePinCarryAVerifiedTag) {
    startPair(true);
    // The first exchange pinned both keys; the keep-alive pokes that data
    // brings on are tagged under the static-static agreement.
    ASSERT_TRUE(initiator->sendDatagram(rid, {7}));
    // The board-wide counter is waited on first; the counter kept for this peer is checked after
    // it.
    ASSERT_TRUE(responder->waitFor([&] { return responder->counts().punchTagsVerified >= 1; }, kWait));
    EXPECT_EQ(responder->counts().punchesRejected, 0u);
    EXPECT_GE(responder->peer(iid)->punchesWithTag, 1u);
}

TEST_F(BoardPair, WithoutIdentityPunchesCarryNoKeys) {
    startPair(false);
    // The identity is dropped after registration but before the first punch, so the responder has
    // had no exchange in which to pin a key. The responder keeps its own identity, and the root
    // still becomes "password" on both sides.
    initiator->dropIdentity();
    EXPECT_TRUE(initiator->identityPublicKey().empty());
    initiator->connectTo(rid);
    ASSERT_TRUE(initiator->waitFor([&] { return bothEstablished(); }, kWait));
    EXPECT_EQ(initiator->peer(rid)->root, "password");
    EXPECT_EQ(responder->peer(iid)->root, "password");
    EXPECT_TRUE(responder->peer(iid)->peerStaticPub.empty());
    // Gives the next check its meaning: a count of zero punches with keys would also hold if no
    // punch had been seen.
    EXPECT_GE(responder->peer(iid)->punchesSeen, 1u);
    EXPECT_EQ(responder->peer(iid)->punchesWithKeys, 0u);
}

TEST_F(BoardPair, RelayOnlyBoardIsReachedThroughTheRelay) {
    startPair(false);
    // Set before connectTo, so that no direct punch can establish the session first. The initiator
    // still holds the responder's direct endpoint from startPair and tries it, which is what the
    // directIgnored check at the end counts.
    responder->setRelayOnly(true);
    initiator->connectTo(rid);
    ASSERT_TRUE(initiator->waitFor([&] { return bothEstablished(); }, kWait));
    EXPECT_EQ(initiator->peer(rid)->path, PathRelay);

    const Bytes hello = {1, 2, 3};
    ASSERT_TRUE(initiator->sendDatagram(rid, hello));
    ASSERT_TRUE(initiator->waitFor([&] { return !initiator->datagrams().empty(); }, kWait));
    // The echo has already returned, so the responder has its datagram. Using at() makes an empty
    // list throw instead of reading past the end.
    EXPECT_TRUE(responder->datagrams().at(0).viaRelay);
    EXPECT_TRUE(initiator->datagrams().at(0).viaRelay);
    EXPECT_EQ(responder->peer(iid)->path, PathRelay);
    EXPECT_GE(responder->counts().directIgnored, 1u);
}

// A board whose direct path is blocked both ways sends nothing direct
// either: its peer hears it only through the relay.
TEST_F(BoardPair, DirectBlockedBoardSendsOnlyThroughTheRelay) {
    startPair(false);
    // Here the switch is on the sending side, the reverse of the relay-only test: the responder
    // would accept direct packets, so a zero directPackets count shows that none were sent to it.
    initiator->setDirectBlocked(true);
    initiator->connectTo(rid);
    ASSERT_TRUE(initiator->waitFor([&] { return bothEstablished(); }, kWait));
    ASSERT_TRUE(initiator->sendDatagram(rid, {4, 5}));
    ASSERT_TRUE(initiator->waitFor([&] { return !initiator->datagrams().empty(); }, kWait));
    EXPECT_TRUE(responder->datagrams().at(0).viaRelay);
    EXPECT_EQ(responder->peer(iid)->directPackets, 0u);
    EXPECT_GE(responder->peer(iid)->relayedPackets, 1u);
}

// Without a relay on the coordinator nothing but direct packets exists, so
// a relay-only board hears nothing at all.
class BoardPairWithoutRelay : public BoardPair {
protected:
    // Starts from the inherited settings so that the one-second heartbeat is kept, and changes
    // only the relay.
    CoordinatorSettings coordinatorSettings() const override {
        CoordinatorSettings s = BoardPair::coordinatorSettings();
        s.relayEnabled = false;
        return s;
    }
};

TEST_F(BoardPairWithoutRelay, RelayOnlyBoardIgnoresDirectPunches) {
    startPair(false);
    responder->setRelayOnly(true);
    initiator->connectTo(rid);
    // Waiting for two ignored packets proves that the punches did arrive. Without it, the zero
    // punchInitsSeen below could merely mean that nothing had come yet. The zero also shows that a
    // relay-only board discards direct packets before they count as punches.
    ASSERT_TRUE(responder->waitFor([&] { return responder->counts().directIgnored >= 2; }, kWait));
    EXPECT_EQ(responder->counts().punchInitsSeen, 0u);
    EXPECT_FALSE(initiator->peer(rid)->established);
}

TEST_F(BoardPair, SilentBoardAnswersNothing) {
    startPair(false);
    responder->setSilent(true);
    initiator->connectTo(rid);
    // A silent board gives no sign to wait for, so the wait is on the sender. A second punch means
    // that the first had time to go unanswered.
    ASSERT_TRUE(initiator->waitFor([&] { return initiator->counts().punchInitsSent >= 2; }, kWait));
    EXPECT_EQ(responder->counts().punchInitsSeen, 0u);
    EXPECT_EQ(responder->counts().punchRespsSent, 0u);
    EXPECT_FALSE(initiator->peer(rid)->established);
}

// A TCP echo service on 127.0.0.1 standing in for sshd.
class EchoService {
public:
    // The port is left at zero in the cleared address, so the kernel picks a free one and
    // getsockname reads it back; parallel runs do not collide. The thread starts last, when fd_
    // and port_ are set.
    EchoService() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd_, 4);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] {
            // Serves a single connection and then ends. The accept also fails when the destructor
            // shuts the listener down, which ends the thread if nobody ever connected.
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            // Runs until the client closes, where read gives 0, or until an error, where it gives
            // -1.
            for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) ::write(c, buf, static_cast<size_t>(n));
            ::close(c);
        });
    }
    // On Linux the shutdown wakes a thread blocked in accept, which close alone would not do, so
    // it has to come before the join. If a connection is being served, the join waits for that
    // client to close.
    ~EchoService() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A board whose SSH service leads to the echo service, and an opener board
// that speaks the channel frames to it by hand.
class BoardSsh : public BoardTest {
protected:
    void SetUp() override {
        // Goes first because settingsFor needs the running coordinator. The service member is
        // constructed before SetUp, so its port is already known.
        BoardTest::SetUp();
        BoardSettings bs = settingsFor("ssh-board", "SSH board");
        bs.sshTarget = "127.0.0.1:" + std::to_string(service.port());
        board = startBoard(bs);
        bid = board->deviceId();
        BoardSettings os = settingsFor(TestBoard::serialForRole("opener", bid, true), "Opener");
        os.echo = false;
        opener = startBoard(os);
        // There is no connectTo in this fixture: the first datagram sent brings the session up.
        opener->addPeerEndpoint(bid, board->endpoint());
    }

    bool sendFrame(const Bytes& frame) { return opener->sendDatagram(bid, sshDatagram(frame)); }
    // The frames of one channel that reached the opener, read with the
    // shared codec; the payloads are copied out.
    struct Seen {
        std::uint8_t kind;
        std::uint32_t number;
        std::string payload;
    };
    // Scans everything received so far on each call, so it can be polled from a wait. A frame that
    // was sent twice appears twice.
    std::vector<Seen> framesFor(std::uint32_t id) const {
        std::vector<Seen> out;
        for (const auto& d : opener->datagrams()) {
            // The first byte of a datagram names its stream. The emptiness test must come before
            // the index.
            if (d.data.empty() || d.data[0] != sshStream) continue;
            SshFrame f;
            // Skips the stream byte, then passes over frames that do not parse or belong to
            // another channel without failing the test.
            if (parseSshFrame(d.data.data() + 1, d.data.size() - 1, f) != SshParse::Ok || f.id != id) continue;
            // The length is given explicitly, so zero bytes in the payload survive.
            out.push_back({f.kind, f.number, std::string(reinterpret_cast<const char*>(f.payload), f.payloadLength)});
        }
        return out;
    }
    // What the number means depends on the kind: for Data it is the frame's own sequence number,
    // for Ack the next one expected.
    bool sawFrame(std::uint32_t id, std::uint8_t kind, std::uint32_t number) const {
        for (const Seen& f : framesFor(id))
            if (f.kind == kind && f.number == number) return true;
        return false;
    }

    // Declared before the boards and so destroyed after them, which means the board that connects
    // to it is gone before its thread is joined.
    EchoService service;
    std::unique_ptr<TestBoard> board;
    std::unique_ptr<TestBoard> opener;
    std::uint64_t bid = 0;
};

TEST_F(BoardSsh, ChannelCarriesBytesToTheServiceAndBack) {
    ASSERT_TRUE(sendFrame(sshOpenFrame(7)));
    ASSERT_TRUE(opener->waitFor([&] { return sawFrame(7, sshOpenOk, 1); }, kWait));
    EXPECT_EQ(board->sshChannels(), 1u);

    const std::string text = "SSH-2.0-probe\r\n";
    // The opener's data starts at 1, the number that OpenOk carried, while the board's own data
    // starts at 0. After this frame the board therefore acknowledges with 2. That Ack is checked
    // below without a wait, so it has to reach the opener before the echoed data does.
    ASSERT_TRUE(sendFrame(sshDataFrame(7, 1, reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    ASSERT_TRUE(opener->waitFor(
        [&] {
            for (const Seen& f : framesFor(7))
                if (f.kind == sshData && f.number == 0) return f.payload == text;
            return false;
        },
        kWait));
    // The board took the opener's Data frame: its next expected seq is 2.
    EXPECT_TRUE(sawFrame(7, sshAck, 2));

    ASSERT_TRUE(sendFrame(sshRstFrame(7)));
    EXPECT_TRUE(board->waitFor([&] { return board->sshChannels() == 0; }, kWait));
}

TEST_F(BoardSsh, LateOpenOfAClosedChannelStartsNoSecondConnection) {
    ASSERT_TRUE(sendFrame(sshOpenFrame(8)));
    ASSERT_TRUE(opener->waitFor([&] { return sawFrame(8, sshOpenOk, 1); }, kWait));
    ASSERT_TRUE(sendFrame(sshRstFrame(8)));
    // The channel must be gone before the second Open is sent; otherwise that Open would meet a
    // live channel and test something else.
    ASSERT_TRUE(board->waitFor([&] { return board->sshChannels() == 0; }, kWait));
    // A retransmitted Open that was still on its way arrives after the Rst.
    ASSERT_TRUE(sendFrame(sshOpenFrame(8)));
    ASSERT_TRUE(opener->waitFor([&] { return sawFrame(8, sshRst, 0); }, kWait));
    EXPECT_EQ(board->sshChannels(), 0u);
    // This counter is cumulative where sshChannels gives the current number. It stays at 1, so the
    // late Open did not start a connection that was then closed again.
    EXPECT_EQ(board->counts().sshChannelsOpened, 1u);
}

TEST_F(BoardSsh, DataForNoChannelIsAnsweredWithRst) {
    const Bytes payload = {'x'};
    // Channel 11 was never opened, so even a well-formed Data frame for it is refused.
    ASSERT_TRUE(sendFrame(sshDataFrame(11, 1, payload.data(), payload.size())));
    EXPECT_TRUE(opener->waitFor([&] { return sawFrame(11, sshRst, 0); }, kWait));
}

TEST_F(BoardSsh, IgnoresOpenWhenToldTo) {
    board->setIgnoreSshOpen(true);
    ASSERT_TRUE(sendFrame(sshOpenFrame(3)));
    // Confirms that the Open reached the board before the checks that nothing came of it.
    ASSERT_TRUE(board->waitFor([&] { return board->counts().sshFramesIn == 1; }, kWait));
    EXPECT_EQ(board->sshChannels(), 0u);
    EXPECT_EQ(board->counts().sshChannelsOpened, 0u);
}

TEST_F(BoardSsh, LossSwitchDropsItsShare) {
    // The first value is the percentage of frames dropped and the second the percentage held back.
    // At 100 and 0 both Opens are lost, which makes the expected count exact.
    board->setSshLoss({100, 0, 1});
    ASSERT_TRUE(sendFrame(sshOpenFrame(4)));
    ASSERT_TRUE(sendFrame(sshOpenFrame(4)));
    ASSERT_TRUE(board->waitFor([&] { return board->counts().sshFramesDropped == 2; }, kWait));
    // Dropped frames still count as received, so both counters reach 2.
    EXPECT_EQ(board->counts().sshFramesIn, 2u);
    EXPECT_EQ(board->sshChannels(), 0u);
}

TEST_F(BoardSsh, HeldBackFrameIsStillDelivered) {
    board->setSshLoss({0, 100, 1});
    ASSERT_TRUE(sendFrame(sshOpenFrame(5)));
    // Nothing follows the held Open, so it goes out on its own shortly after.
    EXPECT_TRUE(opener->waitFor([&] { return sawFrame(5, sshOpenOk, 1); }, kWait));
}

// The services plugged into a board: the control service answers and
// notes the station's messages, and producers send on streams 2 and 3.
class BoardServices : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        board = startBoard(settingsFor("service-board", "Service board"));
        // Attached before the station exists, so the service is in place for the station's first
        // message.
        control.attachTo(*board);
        bid = board->deviceId();
        BoardSettings ss = settingsFor(TestBoard::serialForRole("station", bid, true), "Station");
        // The board's echo stays on, so only the station's is turned off to keep a datagram from
        // circling.
        ss.echo = false;
        station = startBoard(ss);
        sid = station->deviceId();
        station->addPeerEndpoint(bid, board->endpoint());
    }

    bool sendControl(const std::string& text) {
        // Fills the whole buffer with the stream byte and then writes the text over all but the
        // first position. "GETS" becomes five bytes.
        Bytes d(text.size() + 1, kControlStream);
        std::copy(text.begin(), text.end(), d.begin() + 1);
        return station->sendDatagram(bid, d);
    }
    // Returns the payloads in order of arrival with the stream byte removed, leaving out anything
    // not sent by the service board.
    std::vector<Bytes> receivedOn(std::uint8_t stream) const {
        std::vector<Bytes> out;
        for (const auto& d : station->datagrams())
            if (!d.data.empty() && d.data[0] == stream && d.from == bid) out.emplace_back(d.data.begin() + 1, d.data.end());
        return out;
    }

    // Declared before the boards so that it is destroyed after them: the board it is attached to
    // may still pass messages to it until then.
    ControlService control;
    std::unique_ptr<TestBoard> board;
    std::unique_ptr<TestBoard> station;
    std::uint64_t bid = 0;
    std::uint64_t sid = 0;
};

TEST_F(BoardServices, ControlServiceAnswersSettingsAndNotesSessionMessages) {
    control.setSettingsDocument(ControlService::settingsDocument(1800));
    ASSERT_TRUE(sendControl("GETS"));
    ASSERT_TRUE(station->waitFor([&] { return !receivedOn(kControlStream).empty(); }, kWait));
    const Bytes answer = receivedOn(kControlStream).front();
    const std::string text(answer.begin(), answer.end());
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    ASSERT_EQ(text.rfind("SETS{", 0), 0u) << text;
    EXPECT_NE(text.find("\"rtp_bitrate\":1800"), std::string::npos) << text;

    ASSERT_TRUE(sendControl("TAKE"));
    ASSERT_TRUE(board->waitFor([&] { return control.takenBy() == sid; }, kWait));
    ASSERT_TRUE(sendControl("BCR765"));
    // Carries the tag but no number. It is noted among the received messages, yet adds nothing to
    // the bitrate hints, which stay at the single 765.
    ASSERT_TRUE(sendControl("BCRx"));
    ASSERT_TRUE(sendControl("FREE"));
    // FREE is the last message sent, so once it has taken effect the earlier ones are expected to
    // be in. That makes the total of five exact: GETS, TAKE, BCR765, BCRx, FREE.
    ASSERT_TRUE(board->waitFor([&] { return !control.takenBy().has_value(); }, kWait));
    EXPECT_EQ(control.bitrateHints(), std::vector<int>{765});
    ASSERT_EQ(control.received().size(), 5u);
    EXPECT_EQ(control.received()[3].text(), "BCRx");
    EXPECT_EQ(control.receivedWithTag("BCR").size(), 2u);
    // Answered messages are not echoed as well.
    EXPECT_EQ(receivedOn(kControlStream).size(), 1u);

    // A unit's own answer comes before the built-in ones.
    control.addAnswerer([](std::uint64_t, const Bytes& message, const ControlService::Reply& reply) {
        // Returning false passes the message on to the next answerer; returning true claims it.
        // The reply is given without a stream byte, which the service adds for the control stream.
        if (message != Bytes{'G', 'E', 'T', 'S'}) return false;
        reply({'m', 'i', 'n', 'e'});
        return true;
    });
    ASSERT_TRUE(sendControl("GETS"));
    ASSERT_TRUE(station->waitFor([&] { return receivedOn(kControlStream).size() == 2; }, kWait));
    EXPECT_EQ(receivedOn(kControlStream).back(), (Bytes{'m', 'i', 'n', 'e'}));
}

TEST_F(BoardServices, ProducersSendVideoAndTelemetryInOrder) {
    // A first datagram brings the session up both ways.
    ASSERT_TRUE(sendControl("GETS"));
    ASSERT_TRUE(station->waitFor([&] { return !receivedOn(kControlStream).empty(); }, kWait));

    // Starting at 65533 forces the 16-bit sequence number to wrap within the eight packets: 65533,
    // 65534, 65535, then 0 to 4. The 300 is the full packet size, checked on packets[2] below.
    H264RtpSequence video({65533, 0x11223344, 300, 3, 30});
    constexpr std::uint64_t kPackets = 8;
    // The lambda holds video by reference, so the feed must stay declared after it and be
    // destroyed first. The last argument ends the feed after eight packets.
    StreamFeed feed(board->streamSink(sid, 2), std::chrono::microseconds(500),
                    [&]() -> std::optional<Bytes> { return video.next(); }, kPackets);
    ASSERT_TRUE(station->waitFor([&] { return feed.done() && receivedOn(2).size() == kPackets; }, kWait));
    EXPECT_EQ(feed.sent(), kPackets);
    const std::vector<Bytes> packets = receivedOn(2);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(rtpSequenceNumber(packets[i]), static_cast<std::uint16_t>(65533 + i)) << i;
        // RTP version 2 with no padding, extension or contributing sources. The next line masks
        // off the top bit, which is the marker and differs between packets.
        EXPECT_EQ(packets[i][0], 0x80);
        EXPECT_EQ(packets[i][1] & 0x7f, kRtpPayloadType);
    }
    // SPS and PPS as single NAL units, then the IDR slice's three fragments
    // with the marker on the last.
    EXPECT_EQ(packets[0][kRtpHeaderSize], 0x67);
    // The low five bits give the NAL unit type: 0x67 holds 7, an SPS, and 0x68 holds 8, a PPS.
    EXPECT_EQ(packets[1][kRtpHeaderSize], 0x68);
    EXPECT_EQ(packets[2].size(), 300u);
    // The low five bits are 28, the FU-A type. The byte after it carries 0x80 for start or 0x40
    // for end, plus the original type: 0x85 is start with 5, 0x45 is end with 5, and 0x81 is start
    // with 1.
    EXPECT_EQ(packets[2][kRtpHeaderSize], 0x7c);       // FU-A of a reference slice
    EXPECT_EQ(packets[2][kRtpHeaderSize + 1], 0x85);   // start, IDR
    EXPECT_EQ(packets[4][1] & 0x80, 0x80);
    EXPECT_EQ(packets[4][kRtpHeaderSize + 1], 0x45);   // end, IDR
    EXPECT_EQ(packets[5][kRtpHeaderSize + 1], 0x81);   // start of a non-IDR slice

    const Bytes heartbeat = mavlinkHeartbeat(7, true);
    // The sink puts the stream byte in front itself, so it is given the bare frame, and receivedOn
    // returns exactly those bytes.
    board->streamSink(sid, 3)(heartbeat);
    ASSERT_TRUE(station->waitFor([&] { return !receivedOn(3).empty(); }, kWait));
    EXPECT_EQ(receivedOn(3).front(), heartbeat);
    // Header, payload and a checksum; the same frame again gives the same bytes.
    EXPECT_EQ(heartbeat.size(), 10u + 9u + 2u);
    // 0xfd marks the start of a MAVLink 2 frame, and the byte at index 4 is the sequence number,
    // here the 7 passed in.
    EXPECT_EQ(heartbeat[0], 0xfd);
    EXPECT_EQ(heartbeat[4], 7);
    EXPECT_EQ(mavlinkHeartbeat(7, true), heartbeat);
    EXPECT_NE(mavlinkHeartbeat(7, false), heartbeat);
}

}  // namespace
}  // namespace orvix::test
