// The engine against its faults end to end, in-process: an engine, the
// test coordinator and a test board on loopback. The coordinator restarts
// on the same address, the board restarts with its own and with a new
// static key, and the coordinator falls silent under a running direct
// session; each time the datagrams must flow again (or never stop).
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#include "overlay/protocol/ids.h"
#include "tests/overlay/engine/peer_fixture.h"

namespace orvix::test {
namespace {

using Clock = std::chrono::steady_clock;

// Generous: these waits also run under ThreadSanitizer's slowdown.
constexpr auto kWait = 60s;

CoordinatorSettings fastBeat() {
    CoordinatorSettings s;
    s.heartbeatIntervalSec = 1;
    return s;
}

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

class Faults : public PeerFixture {
protected:
    // Sends the datagram every 300 ms until the board's echo of it is in
    // the inbox.
    bool roundTrip(const Bytes& message) {
        auto last = Clock::now() - 1s;
        return waitUntil(
            [&] {
                if (Clock::now() - last >= 300ms) {
                    send(board->deviceId(), message);
                    last = Clock::now();
                }
                for (const auto& d : inbox.items())
                    if (d.from == board->deviceId() && d.data == message) return true;
                return false;
            },
            kWait);
    }
    std::size_t received(const Bytes& message) const {
        std::size_t n = 0;
        for (const auto& d : inbox.items())
            if (d.data == message) ++n;
        return n;
    }
};

struct CoordinatorRestart {
    const char* name;
    // A new coordinator on the old address that knows none of the old
    // sessions, instead of the same one coming back after an outage.
    bool forgetsSessions;
};

class CoordinatorRestarts : public Faults, public ::testing::WithParamInterface<CoordinatorRestart> {};

TEST_P(CoordinatorRestarts, EngineRegistersAgainAndDatagramsFlowAgain) {
    const CoordinatorRestart p = GetParam();
    CoordinatorSettings settings = fastBeat();
    // A coordinator that comes back keeps its password and its static key;
    // a fresh test coordinator draws a new static key, so this one shows none.
    settings.password = "5eed0bad";
    startCoordinator(settings);
    if (p.forgetsSessions) coordinator->setServerKeys(ServerKeys::Omit);
    ASSERT_TRUE(connectRecording());
    startBoard(true);
    ASSERT_TRUE(engineKnowsBoard());
    ASSERT_TRUE(roundTrip({1, 'b', 'e', 'f', 'o', 'r', 'e'}));

    const std::string address = coordinator->address();
    std::string error;
    const auto stopped = Clock::now();
    coordinator->stop();
    if (p.forgetsSessions) {
        coordinator = std::make_unique<TestCoordinator>(settings);
        coordinator->setServerKeys(ServerKeys::Omit);
    } else {
        // Down for longer than three heartbeat intervals.
        ASSERT_TRUE(waitUntil([&] { return logs.has("no answer from coordinator, re-registering"); }, kWait));
    }
    ASSERT_TRUE(coordinator->start(address, error)) << error;
    const auto restarted = Clock::now();
    const std::uint64_t oksBefore = coordinator->counts().registerOks;

    // Unanswered heartbeats send the engine back to registration after
    // three intervals; the coordinator then admits it again.
    ASSERT_TRUE(waitUntil([&] { return logs.has("no answer from coordinator, re-registering"); }, kWait));
    ASSERT_TRUE(waitUntil(
        [&] {
            auto c = coordinator->client(engine.deviceId());
            return coordinator->counts().registerOks > oksBefore && c && c->online && engine.status().Connected;
        },
        kWait));
    const double readmitted = std::chrono::duration<double>(Clock::now() - stopped).count();
    ASSERT_TRUE(roundTrip({1, 'a', 'f', 't', 'e', 'r'}));
    std::cout << "fault: coordinator restart (" << p.name << "): engine admitted again " << readmitted
              << " s after the coordinator went down (heartbeat interval 1 s); datagrams flow again "
              << secondsSince(restarted) << " s after it came back\n";
}

INSTANTIATE_TEST_SUITE_P(Faults, CoordinatorRestarts,
                         ::testing::Values(CoordinatorRestart{"BackAfterAnOutage", false},
                                           CoordinatorRestart{"FreshWithoutTheOldSessions", true}),
                         [](const ::testing::TestParamInfo<CoordinatorRestart>& info) {
                             return std::string(info.param.name);
                         });

struct BoardRestart {
    const char* name;
    bool boardInitiates;
    bool newKey;
};

class BoardRestarts : public Faults, public ::testing::WithParamInterface<BoardRestart> {};

TEST_P(BoardRestarts, SessionIsRebuiltAndANewKeyWaitsForTheCoordinatorsList) {
    const BoardRestart p = GetParam();
    startCoordinator(fastBeat());
    ASSERT_TRUE(connectRecording());
    TestBoard& b = startBoard(p.boardInitiates);
    ASSERT_TRUE(engineKnowsBoard());
    ASSERT_TRUE(roundTrip({1, 'o', 'n', 'e'}));
    ASSERT_TRUE(logs.has("peers.known: закреплён ключ " + formatMac(b.deviceId())));
    const Bytes oldKey = b.identityPublicKey();

    b.stop();
    if (p.newKey) b.rotateIdentity();
    std::string error;
    ASSERT_TRUE(b.start(error)) << error;
    const auto restarted = Clock::now();
    ASSERT_TRUE(b.waitFor([&] { return b.registered(); }, kWait));
    ASSERT_EQ(b.identityPublicKey() != oldKey, p.newKey);
    // The board speaks first after its restart, as a board announcing itself.
    const Bytes hello = {1, 'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(b.sendDatagram(engine.deviceId(), hello));

    if (p.newKey) {
        // The pin stands: the board's punches with the new key are refused
        // and nothing it sends under new sessions reaches the program.
        ASSERT_TRUE(waitUntil(
            [&] {
                b.sendDatagram(engine.deviceId(), hello);
                send(b.deviceId(), {1, 'p', 'o', 'k', 'e'});
                return logs.has("peer identity key changed — punch отклонён: " + formatMac(b.deviceId()));
            },
            kWait));
        EXPECT_EQ(received(hello), 0u);
        PeerKey entry;
        entry.MAC = b.deviceId();
        const Bytes fresh = b.identityPublicKey();
        std::copy(fresh.begin(), fresh.end(), entry.StaticPub.begin());
        ASSERT_TRUE(coordinator->sendPeerKeys(engine.deviceId(), {entry}));
        ASSERT_TRUE(waitUntil(
            [&] { return logs.has("peers.known: ключ пира обновлён через координатор: " + formatMac(b.deviceId())); },
            kWait));
    }
    ASSERT_TRUE(waitUntil(
        [&] {
            b.sendDatagram(engine.deviceId(), hello);
            return received(hello) > 0;
        },
        kWait));
    ASSERT_TRUE(roundTrip({1, 't', 'w', 'o'}));
    auto view = b.peer(engine.deviceId());
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->root, "x25519");
    std::cout << "fault: board restart (" << p.name << "): datagrams flow again " << secondsSince(restarted)
              << " s after the restart\n";
}

INSTANTIATE_TEST_SUITE_P(Faults, BoardRestarts,
                         ::testing::Values(BoardRestart{"SameKeyBoardInitiates", true, false},
                                           BoardRestart{"SameKeyEngineInitiates", false, false},
                                           BoardRestart{"NewKeyBoardInitiates", true, true},
                                           BoardRestart{"NewKeyEngineInitiates", false, true}),
                         [](const ::testing::TestParamInfo<BoardRestart>& info) { return std::string(info.param.name); });

TEST_F(Faults, SilentCoordinatorLeavesTheDirectSessionRunning) {
    startCoordinator(fastBeat());
    ASSERT_TRUE(connectRecording());
    startBoard(true);
    ASSERT_TRUE(engineKnowsBoard());
    ASSERT_TRUE(roundTrip({1, 'w', 'a', 'r', 'm'}));
    ASSERT_TRUE(waitUntil([&] { auto row = peerRow(engine, board->deviceId()); return row && row->Path == "p2p"; },
                          kWait));

    coordinator->setSilent(true);
    const std::uint64_t relayedBefore = coordinator->counts().relayed;
    // One numbered datagram every 50 ms until the engine has given up on
    // the coordinator and kept asking for a while.
    std::uint32_t sent = 0;
    const auto silentAt = Clock::now();
    ASSERT_TRUE(waitUntil(
        [&] {
            Bytes m = {2, static_cast<std::uint8_t>(sent >> 8), static_cast<std::uint8_t>(sent)};
            send(board->deviceId(), m);
            ++sent;
            std::this_thread::sleep_for(40ms);
            return logs.has("no answer from coordinator, re-registering") && secondsSince(silentAt) > 6.0;
        },
        kWait));
    EXPECT_FALSE(engine.status().Connected);
    auto all = [&] {
        std::size_t n = 0;
        for (const auto& d : inbox.items())
            if (d.data.size() == 3 && d.data[0] == 2) ++n;
        return n;
    };
    ASSERT_TRUE(waitUntil([&] { return all() == sent; }, kWait)) << all() << " of " << sent << " came back";
    EXPECT_EQ(coordinator->counts().relayed, relayedBefore);
    auto row = peerRow(engine, board->deviceId());
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->Path, "p2p");
    EXPECT_TRUE(row->Established);

    coordinator->setSilent(false);
    ASSERT_TRUE(waitUntil([&] { return engine.status().Connected; }, kWait));
    ASSERT_TRUE(roundTrip({1, 'b', 'a', 'c', 'k'}));
    std::cout << "fault: silent coordinator: " << sent << " datagrams sent and echoed directly over "
              << secondsSince(silentAt) << " s of silence and after, none lost\n";
}

}  // namespace
}  // namespace orvix::test
