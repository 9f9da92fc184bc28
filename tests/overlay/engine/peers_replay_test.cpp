// Replays and forgeries sent at a real engine from a socket of the test's
// own, as anyone on the path (or anyone holding the network key) can send
// them: none of them may break the engine's live session with the board.
#include <gtest/gtest.h>

#include <string>

#include "tests/overlay/engine/peer_fixture.h"
#include "tests/peers/common/peer_socket.h"

namespace orvix::test {
namespace {

constexpr auto kWait = 15s;

// A socket on a loopback address of its own, standing for the attacker.
struct Outsider {
    Outsider() {
        std::uint32_t address = 0;
        std::string error;
        EXPECT_TRUE(sock.bindRandomLoopback(0, address, error)) << error;
    }
    PeerSocket sock;
};

class PeerReplay : public PeerFixture {
protected:
    // The board initiates toward the engine and the first datagram has
    // crossed: the engine answers punches as the responder.
    void establish() {
        CoordinatorSettings s;
        s.heartbeatIntervalSec = 1;
        startCoordinator(s);
        ASSERT_TRUE(connectRecording());
        startBoard(true);
        ASSERT_TRUE(engineKnowsBoard());
        ASSERT_TRUE(board->sendDatagram(engine.deviceId(), Bytes{1, 'a'}));
        ASSERT_TRUE(waitUntil([&] { return inbox.size() == 1; }, kWait));
    }

    // Sends a datagram from the board and waits for the engine's handler.
    bool crosses(std::uint8_t tag) {
        const std::size_t before = inbox.size();
        if (!board->sendDatagram(engine.deviceId(), Bytes{1, tag})) return false;
        return waitUntil([&] { return inbox.size() > before; }, kWait);
    }

    Endpoint engineEndpoint() const {
        auto view = board->peer(engine.deviceId());
        return view ? view->endpoint : Endpoint{};
    }
};

struct OldPunchCase {
    const char* name;
    // The packet the board sent in an earlier exchange (its salt was seen),
    // or one from before the live exchange that never reached the engine
    // (a salt never seen, an older Timestamp).
    bool capturedEarlier;
};

class OldPunchInit : public PeerReplay, public ::testing::WithParamInterface<OldPunchCase> {};

// A new punch from the board renews the session; an old one sent again by
// someone else is refused and the renewed session keeps working.
TEST_P(OldPunchInit, CannotResetTheLiveSession) {
    ASSERT_NO_FATAL_FAILURE(establish());
    const std::uint64_t id = engine.deviceId();
    // A genuine new exchange with fresh salts renews the session.
    const auto renew = [&] {
        const std::uint64_t derived = board->peer(id)->sessionsDerived;
        board->restartExchange(id);
        return board->waitFor(
            [&] {
                auto view = board->peer(id);
                return view && view->established && view->sessionsDerived > derived;
            },
            kWait);
    };
    // The board knows the engine's key from the first exchange on, so the
    // packets of the second carry the punch tag a pinned peer needs.
    ASSERT_TRUE(renew());
    ASSERT_TRUE(crosses('b'));
    const std::vector<Bytes> earlier = board->punchInitsSent(id);
    ASSERT_FALSE(earlier.empty());
    const Bytes unsent = board->unsentPunchInit(id, 30s);
    ASSERT_FALSE(unsent.empty());
    ASSERT_TRUE(renew());
    ASSERT_TRUE(crosses('c'));

    Outsider outsider;
    outsider.sock.sendTo(engineEndpoint(), GetParam().capturedEarlier ? earlier.back() : unsent);
    // Sent after the replay, so the engine handles it after the replay.
    EXPECT_TRUE(crosses('d'));
    EXPECT_TRUE(logs.has("punch: old PunchInit refused, session kept: " + formatMac(board->deviceId())));
    auto row = peerRow(engine, board->deviceId());
    ASSERT_TRUE(row.has_value());
    EXPECT_TRUE(row->Established);
}

INSTANTIATE_TEST_SUITE_P(Replays, OldPunchInit,
                         ::testing::Values(OldPunchCase{"CapturedFromAnEarlierExchange", true},
                                           OldPunchCase{"KeptFromReachingTheEngine", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvix::test
