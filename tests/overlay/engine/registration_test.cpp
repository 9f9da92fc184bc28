// Registration against the test coordinator: the request series, the
// request's fields, rejections, both session roots and the console variant.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "overlay/engine/engine_impl.h"
#include "overlay/protocol/ids.h"
#include "overlay/protocol/keys.h"
#include "overlay/protocol/sealing.h"
#include "tests/overlay/engine/coordinator_socket.h"
#include "tests/overlay/engine/engine_fixture.h"

namespace orvix::test {
namespace {

using Clock = std::chrono::steady_clock;

// Anyone can send datagrams from the coordinator's address: a flood of
// answers that fail their tag logs a few lines and then the count of the
// rest, so that real warnings stay in the engine's 500 lines.
TEST_F(EngineFixture, SpoofedAnswersAreLoggedAFewTimesAndCounted) {
    auto& coord = startCoordinator();
    ASSERT_TRUE(connect());
    const Endpoint engineAt = coord.client(engine.deviceId())->endpoint;
    Header h = newHeader(TypeRegisterOk, coord.networkId(), 0, engine.deviceId());
    const Bytes spoofed = buildPacket(h, Bytes(48, 0x5a));
    ASSERT_FALSE(spoofed.empty());
    constexpr int kSpoofed = 400;
    for (int i = 0; i < kSpoofed; ++i) coord.sendRaw(engineAt, spoofed);
    // Sent after the flood from the same socket, so handled after it.
    const std::uint64_t marker = 0x02aabbccddeeULL;
    ASSERT_TRUE(coord.sendPeerKeys(engine.deviceId(), {PeerKey{marker, {}}}));
    ASSERT_TRUE(waitUntil([&] { return logs.has("peers.known: ключ пира обновлён через координатор"); }, 10s));

    std::size_t shown = 0;
    for (const std::string& line : logs.lines()) shown += line == "register-ok: hmac mismatch";
    EXPECT_GE(shown, 1u);
    EXPECT_LE(shown, 5u);
    engine.stop();
    const std::string counted = logs.first("register-ok: hmac mismatch: ");
    ASSERT_FALSE(counted.empty());
    const std::size_t left = std::stoul(counted.substr(std::string("register-ok: hmac mismatch: ").size()));
    EXPECT_GT(left, 0u);
    EXPECT_LE(shown + left, static_cast<std::size_t>(kSpoofed));
    EXPECT_NE(counted.find(" more such lines suppressed"), std::string::npos) << counted;
}

TEST_F(EngineFixture, RegistersWithTheX25519RootAndFillsTheStatus) {
    auto& coord = startCoordinator();
    ASSERT_TRUE(connect());

    const EngineStatus s = engine.status();
    EXPECT_TRUE(s.Running);
    EXPECT_EQ(s.State, "connected");
    EXPECT_EQ(s.LastError, "");
    EXPECT_EQ(s.MAC, formatMac(engine.deviceId()));
    EXPECT_EQ(s.Server, coord.address() + ":3457");
    EXPECT_EQ(s.NetworkID, coord.networkId());
    EXPECT_EQ(s.CIDR, "10.77.0.0/16");
    EXPECT_EQ(s.MTU, 1280);
    ASSERT_EQ(s.IPs.size(), 1u);
    EXPECT_EQ(s.IPs[0].rfind("10.77.", 0), 0u) << s.IPs[0];
    EXPECT_FALSE(s.PublicEp.empty());
    EXPECT_FALSE(s.LastContact.empty());
    EXPECT_TRUE(s.RelayOn);
    EXPECT_TRUE(s.Peers.empty());

    EXPECT_TRUE(logs.has("coordinator session derived root=x25519"));
    EXPECT_TRUE(logs.has("registered: cidr=10.77.0.0/16 mtu=1280 peers="));
    EXPECT_TRUE(logs.has("coordinator resolved to " + coord.address() + ":3457"));
    auto client = coord.client(engine.deviceId());
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->root, "x25519");
    // The session works both ways: a heartbeat is answered and accepted.
    EXPECT_TRUE(coord.waitFor([&] { return coord.counts().heartbeats >= 1; }, 30s));
}

TEST_F(EngineFixture, RequestCarriesTheDeviceDescription) {
    auto& coord = startCoordinator();
    ASSERT_TRUE(connect());
    auto seen = coord.lastRegisterRequest();
    ASSERT_TRUE(seen.has_value());
    const RegisterReq& req = seen->request;
    char label[16];
    const std::uint64_t id = engine.deviceId();
    std::snprintf(label, sizeof label, "win:%02x%02x%02x%02x", unsigned(id >> 40 & 0xff),
                  unsigned(id >> 32 & 0xff), unsigned(id >> 24 & 0xff), unsigned(id >> 16 & 0xff));
    EXPECT_EQ(req.ProtoVersion, 5);
    EXPECT_EQ(req.ClientVer, "26.1206.1");
    EXPECT_EQ(req.Platform, "windows");
    EXPECT_EQ(req.Label, label);
    EXPECT_EQ(engine.status().Label, label);
    EXPECT_EQ(req.OS.rfind("Linux", 0), 0u) << req.OS;
    EXPECT_FALSE(req.Hostname.empty());
    EXPECT_LE(req.Hostname.size(), 15u);
    EXPECT_LE(req.LocalIPs.size(), 8u);
    EXPECT_TRUE(req.RequestedIPs.empty());
    EXPECT_EQ(req.ClientEphPub.size(), 32u);
    EXPECT_EQ(req.ClientStaticPub.size(), 32u);
}

TEST_F(EngineFixture, DeviceNameIsHostnameAndLabel) {
    auto& coord = startCoordinator();
    Config cfg = config();
    cfg.DeviceName = "ground-1";
    ASSERT_TRUE(connect(engine, cfg));
    auto seen = coord.lastRegisterRequest();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->request.Hostname, "ground-1");
    EXPECT_EQ(seen->request.Label, "ground-1");
}

// Requests go out in series of four with one salt and one ephemeral key,
// then a new series starts with both drawn afresh. Their spacing is held to
// the engine's timer pass on a clock of the test's own below.
TEST_F(EngineFixture, RequestSeriesShareSaltAndEphemeralKey) {
    auto& coord = startCoordinator();
    coord.setSilent(true);
    std::string error;
    ASSERT_TRUE(startEngine(engine, config(), error)) << error;
    ASSERT_TRUE(coord.waitFor([&] { return coord.registerRequests().size() >= 5; }, 60s));

    const auto seen = coord.registerRequests();
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(seen[i].request.Salt, seen[0].request.Salt) << i;
        EXPECT_EQ(seen[i].request.ClientEphPub, seen[0].request.ClientEphPub) << i;
    }
    EXPECT_NE(seen[4].request.Salt, seen[0].request.Salt);
    EXPECT_NE(seen[4].request.ClientEphPub, seen[0].request.ClientEphPub);
    EXPECT_EQ(seen[4].request.ClientStaticPub, seen[0].request.ClientStaticPub);
    EXPECT_EQ(engine.status().State, "registering");
}

// The series on the engine's timer pass, on a clock the test moves: a
// request at once, the next three 1.2 s apart and never earlier, then 2 s
// of pause before the next series, whose salt and ephemeral key are new.
TEST(EngineRegistrationTimer, FourRequestsApartThenAPause) {
    Engine::Impl impl;
    CoordinatorSocket coordinator(impl);
    impl.cfg.NetworkID = 0x5450849b;
    impl.keys = deriveNetworkKeys("0badc0de", impl.cfg.NetworkID);
    impl.haveKeys = true;
    impl.deviceID = 0x02000000000aull;
    impl.macStr = formatMac(impl.deviceID);
    ASSERT_TRUE(x25519Generate(impl.identity));

    auto requests = [&] {
        std::vector<RegisterReq> out;
        for (const Bytes& d : coordinator.take()) {
            Packet p;
            RegisterReq req;
            EXPECT_TRUE(parsePacket(d.data(), d.size(), p) && p.Header.Type == TypeRegister &&
                        openHmac(impl.keys.MacKey, p.Header, p.Payload, p.Tag) &&
                        RegisterReq::parse(p.Payload.data(), p.Payload.size(), req));
            out.push_back(req);
        }
        return out;
    };
    const SteadyTime t0 = steadyNow();
    const struct {
        SteadyTime at;
        std::size_t requests;
    } steps[] = {
        {0, 1},
        {1199 * kMillisecond, 0}, {1200 * kMillisecond, 1},
        {2399 * kMillisecond, 0}, {2400 * kMillisecond, 1},
        {3599 * kMillisecond, 0}, {3600 * kMillisecond, 1},  // the fourth ends the series
        {5599 * kMillisecond, 0}, {5600 * kMillisecond, 1},  // a new one after 2 s
    };
    std::vector<RegisterReq> seen;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at / kMillisecond);
        impl.timers(t0 + step.at);
        const auto got = requests();
        EXPECT_EQ(got.size(), step.requests);
        seen.insert(seen.end(), got.begin(), got.end());
    }
    ASSERT_EQ(seen.size(), 5u);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(seen[i].Salt, seen[0].Salt) << i;
        EXPECT_EQ(seen[i].ClientEphPub, seen[0].ClientEphPub) << i;
    }
    EXPECT_NE(seen[4].Salt, seen[0].Salt);
    EXPECT_NE(seen[4].ClientEphPub, seen[0].ClientEphPub);
    EXPECT_EQ(seen[4].ClientStaticPub, seen[0].ClientStaticPub);
}

// A coordinator that answers only after the next request went out must
// still be reached: the answer belongs to the same ephemeral key.
TEST_F(EngineFixture, SlowAnswerStillDerivesTheRightRoot) {
    auto& coord = startCoordinator();
    coord.setRegisterDelay(1500ms);
    ASSERT_TRUE(connect());
    EXPECT_TRUE(logs.has("coordinator session derived root=x25519"));
    const auto acksBefore = coord.counts().heartbeatAcks;
    ASSERT_TRUE(coord.waitFor([&] { return coord.counts().heartbeats >= 1; }, 30s));
    EXPECT_FALSE(logs.has("heartbeat-ack: decrypt failed"));
    EXPECT_TRUE(engine.status().Connected);
    (void)acksBefore;
}

// After admission a RegisterOk is taken only as a further answer of the
// same series: a replay of the admitting answer would derive the same keys
// again and restart their counters, so the coordinator would see old
// sequence numbers (and the engine would accept old answers again). A late
// answer that the coordinator keyed afresh must still be taken, or the two
// sides would part ways.
struct AfterAdmissionCase {
    const char* name;
    std::chrono::milliseconds registerDelay;  // a slow coordinator answers two requests
    bool replay;                              // resend the admitting answer byte for byte
    std::size_t derivations;                  // sessions the engine keys in all
};

class RegisterOkAfterAdmission : public EngineFixture,
                                 public ::testing::WithParamInterface<AfterAdmissionCase> {};

TEST_P(RegisterOkAfterAdmission, NeverBringsBackUsedKeys) {
    const AfterAdmissionCase c = GetParam();
    CoordinatorSettings settings;
    settings.heartbeatIntervalSec = 1;
    auto& coord = startCoordinator(settings);
    coord.setRegisterDelay(c.registerDelay);
    ASSERT_TRUE(connect());
    if (c.replay) {
        // Sequence numbers in use already, for a restarted counter to repeat.
        ASSERT_TRUE(coord.waitFor([&] { return coord.counts().heartbeats >= 3; }, 10s));
        ASSERT_TRUE(coord.resendLastRegisterOk(engine.deviceId()));
        // Dropped with a line, or (wrongly) keyed again.
        ASSERT_TRUE(waitUntil(
            [&] {
                return logs.has("register-ok: replayed answer dropped") ||
                       logs.count("coordinator session derived") > 1;
            },
            5s));
    } else {
        ASSERT_TRUE(coord.waitFor([&] { return coord.counts().registerOks >= 2; }, 10s));
        ASSERT_TRUE(waitUntil(
            [&] { return logs.count("coordinator session derived") >= c.derivations; }, 5s));
    }
    // Every heartbeat from now on opens at the coordinator: none repeats a
    // sequence number and none is sealed under keys the coordinator left.
    const CoordinatorCounts before = coord.counts();
    ASSERT_TRUE(coord.waitFor(
        [&] {
            const CoordinatorCounts now = coord.counts();
            return now.heartbeats >= before.heartbeats + 3 || now.dropped > before.dropped;
        },
        15s));
    EXPECT_EQ(coord.counts().dropped, before.dropped);
    EXPECT_EQ(logs.count("coordinator session derived"), c.derivations);
    EXPECT_TRUE(engine.status().Connected);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RegisterOkAfterAdmission,
    ::testing::Values(AfterAdmissionCase{"ReplayedAdmittingAnswer", 0ms, true, 1},
                      AfterAdmissionCase{"LateAnswerOfTheSeries", 1500ms, false, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// An answer recorded from an earlier registration and sent again once the
// client registers anew, while it waits for the coordinator or in the
// moment after its new admission: no answer is valid for another series,
// so none is taken, and the client's own new session works.
struct OldAnswerCase {
    const char* name;
    bool whileRegistering;  // the coordinator falls silent, so the client asks anew
};

class OldRegisterOk : public EngineFixture, public ::testing::WithParamInterface<OldAnswerCase> {};

TEST_P(OldRegisterOk, IsNotTakenInALaterSeries) {
    CoordinatorSettings settings;
    settings.heartbeatIntervalSec = 1;
    auto& coord = startCoordinator(settings);
    ASSERT_TRUE(connect());
    const std::uint64_t id = engine.deviceId();
    const Bytes recorded = coord.lastRegisterOk(id);
    ASSERT_FALSE(recorded.empty());
    const Endpoint engineAt = coord.client(id)->endpoint;
    const std::size_t derivedBefore = logs.count("coordinator session derived");

    if (GetParam().whileRegistering) {
        const std::size_t requests = coord.registerRequests().size();
        coord.setSilent(true);
        ASSERT_TRUE(coord.waitFor([&] { return coord.registerRequests().size() > requests; }, 30s));
    } else {
        coord.bumpConfigVersion();
        ASSERT_TRUE(coord.waitFor([&] { return logs.count("coordinator session derived") > derivedBefore; }, 30s));
    }
    const std::size_t derived = logs.count("coordinator session derived");
    const auto drops = [&] {
        return logs.count("register-ok: replayed answer dropped") + logs.count("register-ok: not registering, dropped");
    };
    const std::size_t dropsBefore = drops();
    coord.sendRaw(engineAt, recorded);
    // Dropped with a line, or (wrongly) keyed with.
    ASSERT_TRUE(waitUntil(
        [&] { return drops() > dropsBefore || logs.count("coordinator session derived") > derived; }, 10s))
        << [&] { std::string all; for (const auto& l : logs.lines()) all += l + "\n"; return all; }();
    EXPECT_EQ(logs.count("coordinator session derived"), derived);
    coord.setSilent(false);

    // The client's own session: its heartbeats open at the coordinator.
    ASSERT_TRUE(coord.waitFor([&] { return engine.status().Connected; }, 30s));
    const CoordinatorCounts before = coord.counts();
    ASSERT_TRUE(coord.waitFor(
        [&] {
            const CoordinatorCounts now = coord.counts();
            return now.heartbeats >= before.heartbeats + 3 || now.dropped > before.dropped;
        },
        15s));
    EXPECT_EQ(coord.counts().dropped, before.dropped);
    EXPECT_TRUE(engine.status().Connected);
}

INSTANTIATE_TEST_SUITE_P(
    Replays, OldRegisterOk,
    ::testing::Values(OldAnswerCase{"WhileRegisteringAnew", true},
                      OldAnswerCase{"RightAfterTheNextAdmission", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct RejectionCase {
    std::uint8_t status;
    bool console;
    const char* text;
};

class RejectionTest : public EngineFixture,
                      public ::testing::WithParamInterface<RejectionCase> {};

TEST_P(RejectionTest, ReportsTheReasonAndKeepsAsking) {
    const RejectionCase c = GetParam();
    auto& coord = startCoordinator();
    coord.setRegisterStatus(c.status);
    Engine eng(EngineOptions{c.console});
    LogWatch watch(eng);
    std::string error;
    ASSERT_TRUE(startEngine(eng, config(), error)) << error;
    const std::string expected = std::string("coordinator rejected registration: ") + c.text;
    ASSERT_TRUE(coord.waitFor([&] { return eng.status().LastError == expected; }, 30s))
        << eng.status().LastError;
    EXPECT_TRUE(watch.has(expected));
    EXPECT_EQ(eng.status().State, "registering");
    EXPECT_FALSE(eng.status().Connected);
    // The series goes on after a rejection.
    EXPECT_TRUE(coord.waitFor([&] { return coord.counts().registrations >= 2; }, 30s));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RejectionTest,
    ::testing::Values(
        RejectionCase{1, false, "authentication failed — the key does not match this network"},
        RejectionCase{2, false, "duplicate MAC address on this network"},
        RejectionCase{3, false, "unknown network id — the key's network is not on the coordinator"},
        RejectionCase{4, false, "no free address left in the subnet"},
        RejectionCase{5, false, "protocol error"},
        RejectionCase{6, false, "this device was blocked in the panel"},
        RejectionCase{7, false, "waiting for approval in the panel"},
        RejectionCase{8, false, "status 8"},
        RejectionCase{9, false, "status 9"},
        RejectionCase{200, false, "status 200"},
        RejectionCase{3, true,
                      "unknown network id — the key belongs to a network the coordinator no "
                      "longer has"},
        RejectionCase{9, true,
                      "the device was unlinked in the panel — activation required again"},
        RejectionCase{8, true, "status 8"}),
    [](const auto& info) {
        return "status_" + std::to_string(info.param.status) +
               (info.param.console ? "_console" : "");
    });

TEST_F(EngineFixture, ConsoleVariantResendsOneRequestPerSeries) {
    auto& coord = startCoordinator();
    coord.setSilent(true);
    Engine eng(EngineOptions{true});
    LogWatch watch(eng);
    std::string error;
    ASSERT_TRUE(startEngine(eng, config(), error)) << error;
    ASSERT_TRUE(coord.waitFor([&] { return coord.registerRequests().size() >= 5; }, 30s));
    const auto seen = coord.registerRequests();
    EXPECT_EQ(seen[0].request.ClientVer, "1.0.0");
    for (int i = 1; i < 4; ++i) EXPECT_EQ(seen[i].request.Timestamp, seen[0].request.Timestamp);
    EXPECT_NE(seen[4].request.Salt, seen[0].request.Salt);
    EXPECT_TRUE(coord.waitFor([&] { return watch.has("register failed: no RegisterOk"); }, 30s));
}

TEST_F(EngineFixture, WrongRegisterTagIsDropped) {
    auto& coord = startCoordinator();
    coord.setBadRegisterHmac(true);
    std::string error;
    ASSERT_TRUE(startEngine(engine, config(), error)) << error;
    ASSERT_TRUE(coord.waitFor([&] { return logs.has("register-ok: hmac mismatch"); }, 30s));
    EXPECT_FALSE(engine.status().Connected);
    coord.setBadRegisterHmac(false);
    EXPECT_TRUE(coord.waitFor([&] { return engine.status().Connected; }, 30s));
}

TEST_F(EngineFixture, PasswordRootWhenTheCoordinatorSendsNoKeys) {
    auto& coord = startCoordinator();
    coord.setServerKeys(ServerKeys::Omit);
    ASSERT_TRUE(connect());
    EXPECT_TRUE(logs.has("coordinator session derived root=password"));
    // The fallback is a warning: the network key alone guards this session.
    EXPECT_TRUE(logs.has("password root: the coordinator session is protected by the network key alone"));
    EXPECT_EQ(coord.client(engine.deviceId())->root, "password");
    EXPECT_TRUE(coord.waitFor([&] { return coord.counts().heartbeats >= 1; }, 30s));
}

// Without an identity the device registers without keys; a reply with
// server keys is then dropped, one without gives the password root.
class NoIdentityTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // A folder where the identity's temporary file must go makes the
        // identity impossible to store.
        ASSERT_EQ(::mkdir(state.file("identity.key.tmp").c_str(), 0700), 0);
    }
};

TEST_F(NoIdentityTest, ServerKeysToADeviceWithoutIdentityAreDropped) {
    auto& coord = startCoordinator();
    coord.setServerKeys(ServerKeys::Always);
    std::string error;
    ASSERT_TRUE(startEngine(engine, config(), error)) << error;
    ASSERT_TRUE(coord.waitFor([&] { return logs.has("coordinator pin: нет своей пары для DH"); },
                              30s));
    EXPECT_TRUE(logs.has("identity: valid=no err="));
    auto seen = coord.lastRegisterRequest();
    ASSERT_TRUE(seen.has_value());
    EXPECT_TRUE(seen->request.ClientEphPub.empty());
    EXPECT_TRUE(seen->request.ClientStaticPub.empty());
    EXPECT_FALSE(engine.status().Connected);
}

TEST_F(NoIdentityTest, DeviceWithoutIdentityUsesThePasswordRoot) {
    startCoordinator();
    ASSERT_TRUE(connect());
    EXPECT_TRUE(logs.has("coordinator session derived root=password"));
}

TEST_F(EngineFixture, FirstCoordinatorKeyIsPinned) {
    auto& coord = startCoordinator();
    ASSERT_TRUE(connect());
    const Bytes key = coord.staticPublicKey();
    std::string hex;
    for (auto b : key) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    EXPECT_TRUE(logs.has("coordinator pin: закреплён " + hex + " для " + coord.address() + ":3457"));
    struct stat st {};
    ASSERT_EQ(::stat(state.file("coordinator.known").c_str(), &st), 0);
}

TEST_F(EngineFixture, ChangedCoordinatorKeyIsRefusedWithAReason) {
    auto& coord = startCoordinator();
    ASSERT_TRUE(connect());
    engine.stop();

    coord.setWrongStaticKey(true);
    Engine second;
    LogWatch watch(second);
    std::string error;
    ASSERT_TRUE(startEngine(second, config(), error)) << error;
    ASSERT_TRUE(coord.waitFor([&] { return !second.status().LastError.empty(); }, 30s));
    EXPECT_NE(second.status().LastError.find("coordinator.known"), std::string::npos)
        << second.status().LastError;
    EXPECT_TRUE(watch.has("coordinator pin: mismatch addr=" + coord.address() + ":3457 got="));
    EXPECT_EQ(second.status().State, "registering");
    EXPECT_FALSE(second.status().Connected);

    // The pinned key comes back: the same engine gets through.
    coord.setWrongStaticKey(false);
    EXPECT_TRUE(coord.waitFor([&] { return second.status().Connected; }, 30s));
}

TEST_F(EngineFixture, PinnedCoordinatorAnsweringWithoutKeysIsRefused) {
    auto& coord = startCoordinator();
    ASSERT_TRUE(connect());
    engine.stop();

    coord.setServerKeys(ServerKeys::Omit);
    Engine second;
    LogWatch watch(second);
    std::string error;
    ASSERT_TRUE(startEngine(second, config(), error)) << error;
    ASSERT_TRUE(coord.waitFor([&] { return !second.status().LastError.empty(); }, 30s));
    EXPECT_TRUE(watch.has("coordinator pin: ответ без ключей сервера"));
    EXPECT_FALSE(watch.has("coordinator session derived root=password"));
    EXPECT_FALSE(second.status().Connected);
}

TEST_F(EngineFixture, TwoEnginesOnOneHostHaveTheirOwnIds) {
    auto& coord = startCoordinator();
    ASSERT_TRUE(connect());
    TempDir otherState;
    Engine other;
    ASSERT_TRUE(connect(other, configFor(coord, otherState.path())));
    EXPECT_NE(other.deviceId(), engine.deviceId());
    EXPECT_TRUE(coord.client(other.deviceId()).has_value());
    EXPECT_TRUE(coord.client(engine.deviceId()).has_value());
}

}  // namespace
}  // namespace orvix::test
