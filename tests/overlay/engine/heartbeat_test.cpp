// The heartbeat and its acknowledgement: cadence, re-registration on
// silence and on a refused or undecryptable answer, replays, configuration
// changes and the peers generation.
#include <gtest/gtest.h>

#include <algorithm>

#include "overlay/engine/engine_impl.h"
#include "overlay/protocol/crypto.h"
#include "tests/overlay/engine/coordinator_socket.h"
#include "tests/overlay/engine/engine_fixture.h"

namespace orvix::test {
namespace {

// Tests the engine's heartbeat in two ways. Fixture tests run a whole engine against a test
// coordinator, change how that coordinator answers, and wait on its counters and on the engine's
// log. The other tests build an Engine::Impl, set the session fields by hand and call timers(),
// onHeartbeatAck(), markAck() or applyNetConfig() directly, so that no waiting is needed. Both
// look at the same outcome: whether the session is kept or given up for a new registration, and
// what is logged. The one-second interval set here keeps the waits of the fixture tests short.
CoordinatorSettings fastBeat() {
    CoordinatorSettings s;
    s.heartbeatIntervalSec = 1;
    return s;
}

// The cadence itself is held to the engine's timer pass on a clock of the
// test's own below; end to end, heartbeats keep coming and are answered.
TEST_F(EngineFixture, HeartbeatsFollowTheAnnouncedInterval) {
    auto& coord = startCoordinator(fastBeat());
    ASSERT_TRUE(connect());
    // Several heartbeats, not one, show that the beat goes on after the first; the 60 s only bound
    // a failing run.
    ASSERT_TRUE(coord.waitFor([&] { return coord.counts().heartbeats >= 4; }, 60s));
    auto hb = coord.client(engine.deviceId())->lastHeartbeat;
    ASSERT_TRUE(hb.has_value());
    EXPECT_EQ(hb->Status, 0);
    EXPECT_LE(hb->LocalIPs.size(), 8u);
    EXPECT_TRUE(hb->Paths.empty());
    EXPECT_EQ(hb->BytesOut, 0u);
}

// The timer pass on a clock the test moves: the first heartbeat of a
// session at once, then one per announced interval and never earlier, and
// a new registration once three intervals went by without an answer.
TEST(EngineHeartbeatTimer, OneHeartbeatPerIntervalOnTheEnginesClock) {
    Engine::Impl impl;
    CoordinatorSocket coordinator(impl);
    ASSERT_TRUE(impl.c2s.init(randomBytes(32)));
    // Last answer and first heartbeat both fall on t0, so each step below is an offset from one
    // origin and the real clock plays no further part.
    const SteadyTime t0 = steadyNow();
    impl.registered = true;
    impl.lastAck = t0;
    impl.hbInterval = 1000;  // announced: 1 s
    impl.nextHeartbeatAt = t0;

    // Counts what reached the socket since the previous call, which is why each step states its
    // own number and not a running total. Every datagram must be a heartbeat, so a registration
    // sent too early would fail here as well.
    auto sent = [&] {
        int n = 0;
        for (const Bytes& d : coordinator.take()) {
            Packet p;
            EXPECT_TRUE(parsePacket(d.data(), d.size(), p));
            EXPECT_EQ(p.Header.Type, TypeHeartbeat);
            ++n;
        }
        return n;
    };
    const struct {
        SteadyTime at;
        int heartbeats;
    } steps[] = {
        {0, 1},                       // the first at once
        {999 * kMillisecond, 0},      // not before the interval
        {1000 * kMillisecond, 1},
        {1500 * kMillisecond, 0},
        {2000 * kMillisecond, 1},
        {2999 * kMillisecond, 0},
        {3000 * kMillisecond, 1},     // three intervals since the answer: still the session
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at / kMillisecond);
        impl.timers(t0 + step.at);
        EXPECT_EQ(sent(), step.heartbeats);
        EXPECT_TRUE(impl.registered);
    }
    // Past three intervals without an answer the session is given up.
    impl.timers(t0 + 3001 * kMillisecond);
    // No answer ever moved lastAck from t0, so its age is now 3001 ms against a limit of 3 x 1000
    // ms. The last step, at exactly 3000 ms, still kept the session: the limit itself is allowed,
    // and one millisecond more is not.
    EXPECT_FALSE(impl.registered);
    const auto lines = impl.drainLog();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "no answer from coordinator, re-registering"),
              lines.end());
}

TEST_F(EngineFixture, SilentCoordinatorIsRegisteredAgain) {
    auto& coord = startCoordinator(fastBeat());
    ASSERT_TRUE(connect());
    coord.setSilent(true);
    ASSERT_TRUE(coord.waitFor([&] { return logs.has("no answer from coordinator, re-registering"); },
                              30s));
    // The coordinator is still silent here, so no new registration can have succeeded between the
    // log line and this check.
    EXPECT_FALSE(engine.status().Connected);
    EXPECT_EQ(logs.count("no answer from coordinator"), 1u);
    coord.setSilent(false);
    EXPECT_TRUE(coord.waitFor([&] { return engine.status().Connected; }, 30s));
    EXPECT_GE(coord.counts().registerOks, 2u);
}

TEST_F(EngineFixture, RefusedSessionIsRegisteredAgain) {
    auto& coord = startCoordinator(fastBeat());
    ASSERT_TRUE(connect());
    coord.setHeartbeatStatus(StatusAuthFailed);
    ASSERT_TRUE(coord.waitFor([&] { return logs.has("coordinator rejected session (status 1)"); },
                              30s));
    // Accept heartbeats again before waiting, or the new session would be refused at its first
    // heartbeat too.
    coord.setHeartbeatStatus(0);
    // Wait for the second registration before looking at Connected, so that the state seen belongs
    // to the new session and not to the refused one.
    EXPECT_TRUE(coord.waitFor([&] { return coord.counts().registerOks >= 2; }, 30s));
    EXPECT_TRUE(coord.waitFor([&] { return engine.status().Connected; }, 30s));
}

TEST_F(EngineFixture, ReplayedAcknowledgementIsIgnored) {
    auto& coord = startCoordinator(fastBeat());
    coord.setReplayAcks(true);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(coord.waitFor([&] { return coord.counts().heartbeats >= 4; }, 30s));
    EXPECT_TRUE(coord.resendLastHeartbeatAck(engine.deviceId()));
    ASSERT_TRUE(coord.waitFor([&] { return coord.counts().heartbeats >= 5; }, 30s));
    // A replay must be told apart from an answer that does not open. The latter logs this line and
    // can cost the session, so the test wants no such line and still only the first registration.
    EXPECT_FALSE(logs.has("heartbeat-ack: decrypt failed"));
    EXPECT_EQ(coord.counts().registerOks, 1u);
    EXPECT_TRUE(engine.status().Connected);
}

TEST_F(EngineFixture, ConfigurationChangeRegistersAgain) {
    auto& coord = startCoordinator(fastBeat());
    ASSERT_TRUE(connect());
    const std::uint32_t version = coord.bumpConfigVersion();
    const std::string line =
        "network config changed, re-registering (version " + std::to_string(version) + ")";
    ASSERT_TRUE(coord.waitFor([&] { return logs.has(line); }, 30s));
    EXPECT_TRUE(coord.waitFor([&] { return coord.counts().registerOks >= 2; }, 30s));
    EXPECT_TRUE(coord.waitFor([&] { return engine.status().Connected; }, 30s));
    // A second line would mean that the same version had been acted on twice.
    EXPECT_EQ(logs.count("network config changed"), 1u);
}

TEST_F(EngineFixture, NewGenerationAsksForAllPeersAtMostEveryThreeSeconds) {
    auto& coord = startCoordinator(fastBeat());
    coord.setAckPeers(AckPeers::Generation);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(coord.waitFor([&] { return coord.counts().heartbeats >= 2; }, 30s));
    EXPECT_EQ(coord.counts().resolves, 0u);  // the generation of the registration stands

    coord.bumpPeersGeneration();
    ASSERT_TRUE(coord.waitFor([&] { return coord.counts().resolves == 1; }, 30s));
    // The answer carries the new generation, so later acknowledgements with
    // it ask nothing more, even after the three seconds have passed.
    const auto beats = coord.counts().heartbeats;
    // At one second apart, the fourth further heartbeat comes about three seconds after the first
    // of them, so the limit on requests has run out and can't be what keeps the count at one.
    ASSERT_TRUE(coord.waitFor([&] { return coord.counts().heartbeats >= beats + 4; }, 30s));
    EXPECT_EQ(coord.counts().resolves, 1u);
    coord.bumpPeersGeneration();
    EXPECT_TRUE(coord.waitFor([&] { return coord.counts().resolves == 2; }, 30s));
}

// A heartbeat answer that does not open abandons the session at once.
TEST(EngineHeartbeatAck, UndecryptableAnswerRegistersAgain) {
    Engine::Impl impl;
    const Bytes key = randomBytes(32);
    ASSERT_TRUE(impl.s2c.init(key));
    impl.registered = true;
    impl.state = "connected";
    // Not zero, so that the reset to 0 checked below can be seen. lastAck is left alone, unlike in
    // the next test, so no recent answer protects the session.
    impl.registerCount = 2;

    Packet p;
    p.Header = newHeader(TypeHeartbeatAck, 1, 0, 1);
    p.Header.Seq = 1;
    p.Payload = Bytes(40, 0xaa);
    impl.onHeartbeatAck(p);
    EXPECT_FALSE(impl.registered);
    EXPECT_EQ(impl.registerCount, 0u);
    EXPECT_EQ(impl.state, "registering");
    // Zero would mean that no time had been set for the next registration attempt.
    EXPECT_NE(impl.nextRegisterAt, 0);
    EXPECT_EQ(impl.drainLog(),
              std::vector<std::string>{
                  "heartbeat-ack: decrypt failed (session mismatch), re-registering"});
}

// While the session answers, an answer that does not open is somebody
// else's datagram from the coordinator's address: it changes nothing. Once
// the last heartbeat went unanswered, the same datagram abandons the session.
TEST(EngineHeartbeatAck, UndecryptableAnswerIsIgnoredWhileTheSessionAnswers) {
    // With the 5 s interval set below, an answer 7 s old still protects the session and one 8 s
    // old no longer does. The limit lies between the two, well short of the three intervals (15 s)
    // after which the timer pass gives up by itself.
    struct Case {
        const char* name;
        SteadyTime ackAge;
        bool registeredAfter;
    } cases[] = {{"answered a moment ago", 1 * kSecond, true},
                 {"last heartbeat answered on time", 7 * kSecond, true},
                 {"last heartbeat unanswered", 8 * kSecond, false}};
    for (const auto& c : cases) {
        Engine::Impl impl;
        ASSERT_TRUE(impl.s2c.init(randomBytes(32)));
        impl.registered = true;
        impl.state = "connected";
        impl.hbInterval = 5000;
        // onHeartbeatAck() is given no time, so the age of the last answer is made by moving
        // lastAck back from the present.
        impl.lastAck = steadyNow() - c.ackAge;
        Packet p;
        p.Header = newHeader(TypeHeartbeatAck, 1, 0, 1);
        p.Payload = Bytes(16, 0);
        // Seven is two more than the log limit, so a kept session must show exactly five lines. In
        // the last case the session is already gone after these calls, and only the state is
        // checked.
        for (int i = 0; i < 7; ++i) impl.onHeartbeatAck(p);
        EXPECT_EQ(impl.registered, c.registeredAfter) << c.name;
        auto lines = impl.drainLog();
        if (c.registeredAfter) {
            // Logged, but only the first five times.
            EXPECT_EQ(lines.size(), 5u) << c.name;
            EXPECT_EQ(impl.state, "connected") << c.name;
        } else {
            EXPECT_EQ(impl.state, "registering") << c.name;
        }
    }
}

// One answer that opens properly, with the state before it and the state and registration expected
// after it. An empty line means that nothing at all may be logged; otherwise the log must hold
// that line alone.
struct AckCase {
    const char* name;
    const char* stateBefore;
    std::uint8_t status;
    const char* stateAfter;
    bool registeredAfter;
    const char* line;  // the one log line, or empty
};

class AckOutcome : public ::testing::TestWithParam<AckCase> {};

TEST_P(AckOutcome, StateAndRegistrationFollowTheAnswer) {
    const AckCase c = GetParam();
    Engine::Impl impl;
    const Bytes key = randomBytes(32);
    ASSERT_TRUE(impl.s2c.init(key));
    // Plays the coordinator's end: it has the same key as impl.s2c, so the engine can open what it
    // encrypts. With another key the test would run into the decrypt failure instead of the status
    // handling.
    Session coordinator;
    ASSERT_TRUE(coordinator.init(key));
    impl.registered = true;
    impl.state = c.stateBefore;
    HeartbeatAck ack;
    ack.Status = c.status;
    ack.HeartbeatInterval = 7;
    const Bytes plain = ack.marshal();
    Packet p;
    p.Header = newHeader(TypeHeartbeatAck, 1, 0, 1);
    p.Payload = coordinator.encrypt(p.Header, plain.data(), plain.size());
    impl.onHeartbeatAck(p);
    EXPECT_EQ(impl.state, c.stateAfter);
    EXPECT_EQ(impl.registered, c.registeredAfter);
    const auto lines = impl.drainLog();
    if (*c.line)
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
    else
        EXPECT_TRUE(lines.empty());
    // The announced 7 s are kept as 7000 ms. A refused answer must not bring its interval with it,
    // so the 5000 ms that a new Impl starts with stay.
    EXPECT_EQ(impl.hbInterval, c.status == 0 ? 7000 : 5000);
}

// An accepted answer turns only "error" back into "connected". "registering" stays as it is even
// with status 0, so an acknowledgement alone doesn't declare the engine connected.
INSTANTIATE_TEST_SUITE_P(
    Answers, AckOutcome,
    ::testing::Values(
        AckCase{"error_restored", "error", 0, "connected", true, ""},
        AckCase{"connected_stays", "connected", 0, "connected", true, ""},
        AckCase{"registering_stays", "registering", 0, "registering", true, ""},
        AckCase{"refused", "connected", 6, "registering", false,
                "coordinator rejected session (status 6)"}),
    [](const auto& info) { return std::string(info.param.name); });

// s2c has no key here, so the answer can't be opened at all. The same 40 bytes that end a keyed
// session above must leave both the registration and the log untouched.
TEST(EngineHeartbeatAck, AnswerWithoutSessionIsIgnored) {
    Engine::Impl impl;
    impl.registered = true;
    Packet p;
    p.Header = newHeader(TypeHeartbeatAck, 1, 0, 1);
    p.Payload = Bytes(40, 0xaa);
    impl.onHeartbeatAck(p);
    EXPECT_TRUE(impl.registered);
    EXPECT_TRUE(impl.drainLog().empty());
}

struct NetConfigCase {
    std::uint32_t before;
    std::uint32_t after;
    bool changed;
    std::uint32_t kept;
};

class NetConfigVersion : public ::testing::TestWithParam<NetConfigCase> {};

// Version 0 stands for unknown. configChanged is set only when both versions are known and differ:
// 6 to 7 counts, while 0 to 7 is merely the first version learned and 7 to 0 the loss of one.
TEST_P(NetConfigVersion, OnlyAChangeBetweenKnownVersionsCounts) {
    const auto c = GetParam();
    Engine::Impl impl;
    impl.configVer = c.before;
    impl.applyNetConfig({}, "", "", 0, Endpoint{}, 0, c.after);
    EXPECT_EQ(impl.configChanged, c.changed);
    // The version passed in is stored in each case, counted or not. After 7 to 0 the engine holds
    // 0, so a following 7 would again not count as a change.
    EXPECT_EQ(impl.configVer, c.kept);
}

INSTANTIATE_TEST_SUITE_P(Versions, NetConfigVersion,
                         ::testing::Values(NetConfigCase{6, 7, true, 7},
                                           NetConfigCase{0, 7, false, 7},
                                           NetConfigCase{7, 0, false, 0},
                                           NetConfigCase{7, 7, false, 7}),
                         [](const auto& info) {
                             // GoogleTest needs a distinct name for each case, made of letters,
                             // digits and underscores; the first becomes from_6_to_7.
                             return "from_" + std::to_string(info.param.before) + "_to_" +
                                    std::to_string(info.param.after);
                         });

TEST(EngineNetConfig, ConfiguredMtuWinsAndEmptyValuesKeepTheOld) {
    Engine::Impl impl;
    impl.cfg.MTU = 1400;
    impl.applyNetConfig({0x0a4d0005}, "10.77.0.0/16", "10.77.0.1", 1280, Endpoint{}, 1, 1);
    EXPECT_EQ(impl.mtu, 1400);
    EXPECT_EQ(impl.ov.load(), (std::uint64_t(0x0a4d0000) << 32) | 0xffff0000u);
    // With 0 there is no configured MTU, so the announced 1300 is taken. An announced 0, as in the
    // last call, keeps the value already in use.
    impl.cfg.MTU = 0;
    impl.applyNetConfig({}, "", "", 1300, Endpoint{}, 0, 1);
    EXPECT_EQ(impl.mtu, 1300);
    EXPECT_EQ(impl.assignedIPs, std::vector<std::uint32_t>{0x0a4d0005});
    EXPECT_EQ(impl.cidr, "10.77.0.0/16");
    EXPECT_EQ(impl.dns, "10.77.0.1");
    EXPECT_FALSE(impl.relayEnabled);
    impl.applyNetConfig({}, "", "", 0, Endpoint{}, 0, 1);
    EXPECT_EQ(impl.mtu, 1300);
}

TEST(EngineLocalEndpoints, NoOverlayAddressAndAtMostEight) {
    Engine::Impl impl;
    impl.setOverlay("10.77.0.0/16");
    std::vector<Endpoint> all;
    // Every third address is 10.77.1.i, inside the overlay network, and the rest are 192.168.1.i.
    // So 3, 6, 9 and 12 must go, and the others must keep their order.
    for (std::uint8_t i = 1; i <= 12; ++i) {
        Endpoint ep;
        ep.IP = {std::uint8_t(i % 3 == 0 ? 10 : 192), std::uint8_t(i % 3 == 0 ? 77 : 168), 1, i};
        ep.Port = 4000;
        all.push_back(ep);
    }
    const auto kept = impl.selectLocalEndpoints(all);
    ASSERT_EQ(kept.size(), 8u);  // 12 addresses, 4 of them overlay, cut to 8
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i].IP[0], 192) << i;
        EXPECT_EQ(kept[i].IP[3], std::vector<int>({1, 2, 4, 5, 7, 8, 10, 11})[i]) << i;
    }
    // This asks for the addresses of the machine that runs the test, whose number is unknown, so
    // only the upper bound can be checked.
    EXPECT_LE(impl.localEndpoints().size(), 8u);
}

// markAck() takes seconds and stores milliseconds, so 10 becomes 10000. It also marks the session
// registered and notes the time of the answer, whereas a 0 leaves the interval alone.
TEST(EngineHeartbeatAck, IntervalZeroKeepsTheInterval) {
    Engine::Impl impl;
    impl.markAck(10);
    EXPECT_EQ(impl.hbInterval, 10000);
    EXPECT_TRUE(impl.registered);
    EXPECT_NE(impl.lastAck, 0);
    impl.markAck(0);
    EXPECT_EQ(impl.hbInterval, 10000);
}

// The id is the six octets 02 ab cd ef 12 34, and the label leaves out the last two. A configured
// name replaces the whole label, "win:" included.
TEST(EngineLabel, MadeFromTheTopFourOctets) {
    Engine::Impl impl;
    impl.deviceID = 0x02abcdef1234;
    EXPECT_EQ(impl.computeLabel(), "win:02abcdef");
    impl.cfg.DeviceName = "board room";
    EXPECT_EQ(impl.computeLabel(), "board room");
}

}  // namespace
}  // namespace orvix::test
