// Start, stop and restart of the engine, its start-up log, the Bye at stop
// and the receive trace lines.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "overlay/engine/engine_impl.h"
#include "overlay/protocol/ids.h"
#include "tests/overlay/engine/engine_fixture.h"

namespace orvix::test {
namespace {

// Sends raw datagrams, to the engine's socket as the coordinator sees it or
// to the coordinator.
class RawSender {
public:
    RawSender() { fd_ = ::socket(AF_INET, SOCK_DGRAM, 0); }
    ~RawSender() { ::close(fd_); }
    void send(const Endpoint& to, const Bytes& bytes) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(to.Port);
        std::memcpy(&sa.sin_addr.s_addr, to.IP.data(), 4);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }

private:
    int fd_ = -1;
};

TEST(EngineLifecycle, FreshEngineIsStopped) {
    Engine engine;
    const EngineStatus s = engine.status();
    EXPECT_FALSE(s.Running);
    EXPECT_FALSE(s.Connected);
    EXPECT_EQ(s.State, "stopped");
    EXPECT_EQ(s.Interface, "ORVIX");
    EXPECT_EQ(s.MTU, 1280);
    EXPECT_EQ(s.LastError, "");
    EXPECT_EQ(s.MAC, "");
    EXPECT_TRUE(s.IPs.empty());
    EXPECT_EQ(s.PublicEp, "");
    EXPECT_EQ(s.LastContact, "");
    EXPECT_TRUE(s.Peers.empty());
    EXPECT_EQ(engine.deviceId(), 0u);
    EXPECT_FALSE(engine.running());
}

TEST(EngineLifecycle, StartWithoutNetworkFailsSilently) {
    Engine engine;
    std::string error;
    EXPECT_FALSE(engine.start(Config{}, error));
    EXPECT_EQ(error, "no network has been added yet");
    const EngineStatus s = engine.status();
    EXPECT_EQ(s.State, "error");
    EXPECT_EQ(s.LastError, error);
    EXPECT_FALSE(engine.running());
    EXPECT_TRUE(engine.drainLog().empty());
}

TEST(EngineLifecycle, StopWithoutThreadAndTwiceIsHarmless) {
    Engine engine;
    engine.stop();
    engine.stop();
    EXPECT_FALSE(engine.running());
    EXPECT_EQ(engine.status().State, "stopped");
}

TEST_F(EngineFixture, StartLogsTheConfigurationWithoutTheSecret) {
    auto& coord = startCoordinator();
    Config cfg = config();
    cfg.LegacyNetworkID = true;
    ASSERT_TRUE(connect(engine, cfg));
    const auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "starting: server=" + coord.address() + ":3457 network=" +
                            std::to_string(coord.networkId()) + " device=" +
                            formatMac(engine.deviceId()) + " secret=••••••");
    EXPECT_TRUE(logs.has("identity: valid=yes"));
    EXPECT_TRUE(logs.has("config: network_id is obsolete and ignored"));
    for (const auto& line : lines) EXPECT_EQ(line.find(coord.password()), std::string::npos);
}

// The notice of a replaced device file survives the emptying of the log
// at start, so that the program learns that the device got a new id.
TEST_F(EngineFixture, DeviceFileNoticeReachesTheLog) {
    startCoordinator();
    {
        std::ofstream junk(state.file("device.id"), std::ios::binary);
        junk << std::string(45, 'x');
    }
    ASSERT_TRUE(connect());
    const auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "device.id rejected: not a Orvix identity file (45 bytes); a new "
                        "identity was generated");
    EXPECT_EQ(lines[1].rfind("starting: ", 0), 0u);
}

TEST_F(EngineFixture, StopSaysByeWhenRegistered) {
    auto& coord = startCoordinator();
    ASSERT_TRUE(connect());
    engine.stop();
    EXPECT_FALSE(engine.running());
    EXPECT_EQ(engine.status().State, "stopped");
    EXPECT_TRUE(logs.has("stopped"));
    EXPECT_TRUE(coord.waitFor([&] { return coord.counts().byes == 1; }, 30s));
    EXPECT_EQ(coord.counts().byePackets, 1u);
    EXPECT_FALSE(coord.client(engine.deviceId())->online);
}

TEST_F(EngineFixture, StopBeforeRegistrationSaysNoBye) {
    auto& coord = startCoordinator();
    coord.setSilent(true);
    std::string error;
    ASSERT_TRUE(startEngine(engine, config(), error)) << error;
    ASSERT_TRUE(coord.waitFor([&] { return coord.counts().registrations >= 1; }, 30s));
    engine.stop();
    // Everything the engine sent waits in the coordinator's queue ahead of a
    // datagram sent after the stop; once that one is counted, so is any Bye.
    const auto dropped = coord.counts().dropped;
    RawSender().send(coord.endpoint(), Bytes{1, 2, 3});
    ASSERT_TRUE(coord.waitFor([&] { return coord.counts().dropped > dropped; }, 30s));
    EXPECT_EQ(coord.counts().byePackets, 0u);
}

TEST_F(EngineFixture, RestartStopsTheOldThreadAndStartsAfresh) {
    auto& coord = startCoordinator();
    ASSERT_TRUE(connect());
    const std::uint64_t id = engine.deviceId();
    ASSERT_TRUE(coord.waitFor([&] { return coord.counts().heartbeats >= 1; }, 30s));

    std::string error;
    ASSERT_TRUE(startEngine(engine, config(), error)) << error;
    const auto lines = engine.drainLog();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("starting: ", 0), 0u) << lines[0];
    EXPECT_TRUE(coord.waitFor([&] { return coord.counts().byes == 1; }, 30s));
    EXPECT_EQ(engine.deviceId(), id);  // the same state folder keeps the id
    EXPECT_TRUE(coord.waitFor([&] { return engine.status().Connected; }, 30s));
    EXPECT_GE(coord.counts().registerOks, 2u);
}

TEST_F(EngineFixture, StopFromInsideAHandlerOnlyAsks) {
    auto& coord = startCoordinator();
    ASSERT_TRUE(connect());
    std::atomic<bool> called{false};
    engine.setDirectoryHandler([&](const std::vector<DeviceInfo>&) {
        engine.stop();
        called = true;
    });
    engine.requestDirectory();
    ASSERT_TRUE(coord.waitFor([&] { return called.load(); }, 30s));
    EXPECT_TRUE(coord.waitFor([&] { return !engine.running(); }, 30s));
    EXPECT_TRUE(coord.waitFor([&] { return coord.counts().byes == 1; }, 30s));
}

TEST(EngineLifecycle, UnknownCoordinatorNameDoesNotResolve) {
    Engine::Impl impl;
    impl.cfg.Server = "no-such-coordinator.invalid:3457";
    EXPECT_FALSE(impl.resolveServer());
    impl.cfg.Server = "127.0.0.1";  // no port: 3457
    ASSERT_TRUE(impl.resolveServer());
    EXPECT_EQ(impl.srv.toString(), "127.0.0.1:3457");
}

TEST_F(EngineFixture, TraceShowsTheFirstTwelveDatagramsOfTheProcess) {
    auto& coord = startCoordinator();
    resetDatagramTraceCount();
    engine.setTraceLog(true);
    ASSERT_TRUE(connect());
    const Endpoint target = coord.client(engine.deviceId())->endpoint;
    RawSender raw;
    raw.send(target, Bytes{1, 2, 3});
    ASSERT_TRUE(coord.waitFor([&] { return logs.has("udp IN 3B type=? from "); }, 30s));
    for (int i = 0; i < 20; ++i) raw.send(target, Bytes(40, 0));
    ASSERT_TRUE(coord.waitFor([&] { return logs.count("udp IN ") == 12; }, 30s));
    EXPECT_TRUE(logs.has("udp IN 40B type=0 from "));
    // Nothing after the twelfth, and the engine is unharmed: the junk waits
    // in the engine's queue ahead of the directory answer to a request made
    // after it, so once that answer is handed over the junk was handled.
    std::atomic<bool> answered{false};
    engine.setDirectoryHandler([&](const std::vector<DeviceInfo>&) { answered = true; });
    raw.send(target, Bytes{9, 9, 9});
    engine.requestDirectory();
    ASSERT_TRUE(coord.waitFor([&] { return answered.load(); }, 30s));
    EXPECT_EQ(logs.count("udp IN "), 12u);
    EXPECT_TRUE(engine.status().Connected);
}

// A flood of junk must not starve the heartbeat or keep callers waiting.
TEST_F(EngineFixture, FloodDoesNotStarveTheHeartbeat) {
    CoordinatorSettings settings;
    settings.heartbeatIntervalSec = 1;
    auto& coord = startCoordinator(settings);
    ASSERT_TRUE(connect());
    const Endpoint target = coord.client(engine.deviceId())->endpoint;

    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        RawSender raw;
        const Bytes junk(36, 0x4f);
        while (flooding) raw.send(target, junk);
    });
    const auto before = coord.counts().heartbeats;
    // Heartbeats are answered and the snapshot is served during the flood;
    // how long a snapshot takes then is a figure of bench/engine_flood_bench.
    const bool beat = coord.waitFor([&] { return coord.counts().heartbeats >= before + 3; }, 60s);
    const EngineStatus s = engine.status();
    flooding = false;
    flood.join();
    EXPECT_TRUE(beat);
    EXPECT_TRUE(s.Connected);
}

// The program's threads call the engine while it stops and starts again:
// the snapshot, the log, both handlers, sends and directory requests must
// never race the engine thread's start-up and shut-down (ThreadSanitizer
// runs this test), and the engine works as before afterwards.
TEST_F(EngineFixture, CallsFromSeveralThreadsWhileItStopsAndRestarts) {
    CoordinatorSettings settings;
    settings.heartbeatIntervalSec = 1;
    auto& coord = startCoordinator(settings);
    std::atomic<bool> done{false};
    std::atomic<int> directories{0};
    std::vector<std::thread> callers;
    struct JoinAll {
        std::atomic<bool>& done;
        std::vector<std::thread>& threads;
        ~JoinAll() {
            done = true;
            for (std::thread& t : threads) t.join();
        }
    } joinAll{done, callers};
    callers.emplace_back([&] {
        while (!done) {
            const EngineStatus s = engine.status();
            (void)s;
            (void)engine.running();
            (void)engine.deviceId();
            std::this_thread::yield();
        }
    });
    callers.emplace_back([&] {
        const Bytes payload{7, 7, 7};
        while (!done) {
            engine.sendDatagram(0x020000000077ull, payload.data(), payload.size());
            engine.requestDirectory();
            std::this_thread::yield();
        }
    });
    callers.emplace_back([&] {
        bool on = false;
        while (!done) {
            engine.setDirectoryHandler([&](const std::vector<DeviceInfo>&) { ++directories; });
            engine.setTraceLog(on = !on);
            (void)engine.drainLog();
            std::this_thread::yield();
        }
    });

    // Starts over a running engine (which stops the old thread first) and
    // over a stopped one; the last round leaves it running.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::string error;
        ASSERT_TRUE(startEngine(engine, config(), error)) << error;
        ASSERT_TRUE(coord.waitFor([&] { return engine.status().Connected; }, 60s));
        if (round % 2 == 1) engine.stop();
    }
    // The callers' own requests are answered while they go on.
    ASSERT_TRUE(coord.waitFor([&] { return directories.load() > 0; }, 60s));
    done = true;
    for (std::thread& t : callers) t.join();
    callers.clear();

    std::string error;
    ASSERT_TRUE(startEngine(engine, config(), error)) << error;
    ASSERT_TRUE(coord.waitFor([&] { return engine.status().Connected; }, 60s));
    std::atomic<bool> answered{false};
    engine.setDirectoryHandler([&](const std::vector<DeviceInfo>&) { answered = true; });
    engine.requestDirectory();
    EXPECT_TRUE(coord.waitFor([&] { return answered.load(); }, 60s));
    engine.stop();  // the handler must not outlive `answered`
}

}  // namespace
}  // namespace orvix::test
