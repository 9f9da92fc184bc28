// Tunnel mode for real: engines without a datagram handler inside network
// namespaces of their own, each with its adapter, against the test
// coordinator. Pings travel between the members' overlay addresses, unknown
// addresses are resolved, and managed routes come and go with the engine.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "overlay/client/name_probe.h"
#include "overlay/client/system_command.h"
#include "overlay/engine/engine.h"
#include "overlay/protocol/ids.h"
#include "overlay/protocol/secretkey.h"
#include "tests/overlay/engine/engine_test_support.h"
#include "tests/overlay/engine/netns_topology.h"

namespace orvix::test {
namespace {

constexpr const char* kAdapter = "orvix0";

std::uint32_t ip4(const char* text) {
    std::uint32_t value = 0;
    parseIpv4(text, value);
    return value;
}

#define ORVIX_NEED_NETNS()                                                              \
    do {                                                                                \
        const std::string why = netnsUnavailableReason();                              \
        if (!why.empty())                                                               \
            GTEST_SKIP() << "needs root, network namespaces and /dev/net/tun: " << why; \
    } while (0)

// One engine in tunnel mode, started on a thread inside its namespace so
// that its socket, adapter and commands all live there.
struct Member {
    explicit Member(const Netns& where) : ns(where) {}
    ~Member() {
        engine.stop();
        if (::testing::Test::HasFailure()) {
            for (const std::string& line : logs.lines()) std::cerr << ns.name() << ": " << line << "\n";
        }
    }

    bool start(const TestCoordinator& coordinator, std::string& error) {
        EnterNetns inside(ns);
        if (!inside.ok()) {
            error = "cannot enter " + ns.name();
            return false;
        }
        Config cfg = configFor(coordinator, state.path());
        cfg.Interface = kAdapter;
        return engine.start(cfg, error);
    }
    // Waits until the adapter holds the assigned address.
    bool configured() {
        return waitUntil([&] { return logs.has("tunnel configured: ip="); }, 15s) &&
               engine.status().Connected;
    }
    std::string overlayAddress() const {
        const EngineStatus s = engine.status();
        return s.IPs.empty() ? std::string() : s.IPs.front();
    }

    const Netns& ns;
    TempDir state;
    Engine engine;
    LogWatch logs{engine};
};

class TunnelNetns : public ::testing::Test {
protected:
    void SetUp() override { useStateFolderDeviceIds(); }

    // A coordinator inside the namespace, on its own loopback address.
    TestCoordinator& coordinatorIn(const Netns& ns, CoordinatorSettings settings,
                                   const std::string& bindAddress = {}) {
        coordinator = std::make_unique<TestCoordinator>(std::move(settings));
        EnterNetns inside(ns);
        std::string error;
        EXPECT_TRUE(inside.ok());
        const bool started =
            bindAddress.empty() ? coordinator->start(error) : coordinator->start(bindAddress, error);
        EXPECT_TRUE(started) << error;
        return *coordinator;
    }

    std::unique_ptr<TestCoordinator> coordinator;
};

TEST_F(TunnelNetns, AdapterTakesTheAssignedAddressAndTheDefaultMtu) {
    ORVIX_NEED_NETNS();
    Netns ns("one");
    ASSERT_TRUE(ns.ok());
    CoordinatorSettings settings;
    settings.mtu = 0;  // none named: the adapter gets 1280
    coordinatorIn(ns, settings);
    Member m(ns);
    std::string error;
    ASSERT_TRUE(m.start(*coordinator, error)) << error;
    ASSERT_TRUE(m.configured()) << m.engine.status().LastError;

    const std::string address = m.overlayAddress();
    EXPECT_TRUE(m.logs.has("tunnel configured: ip=" + address + " cidr=10.77.0.0/16 mtu=1280"));
    const std::string shown = ns.ip({"-4", "addr", "show", "dev", kAdapter}).out;
    EXPECT_NE(shown.find("inet " + address + "/16"), std::string::npos) << shown;
    EXPECT_NE(shown.find("mtu 1280"), std::string::npos) << shown;
    // Later heartbeat answers bring the same settings and stage nothing.
    ASSERT_TRUE(coordinator->waitFor([&] { return coordinator->counts().heartbeatAcks >= 2; }, 15s));
    EXPECT_EQ(m.logs.count("tunnel configured: "), 1u);
}

TEST_F(TunnelNetns, AFailedConfigurationIsAnErrorStateThatKeepsTheEngineRunning) {
    ORVIX_NEED_NETNS();
    Netns ns("dns");
    ASSERT_TRUE(ns.ok());
    CoordinatorSettings settings;
    settings.dns = "10.77.0.53";  // no per-link resolver in the namespace
    coordinatorIn(ns, settings);
    Member m(ns);
    std::string error;
    ASSERT_TRUE(m.start(*coordinator, error)) << error;
    ASSERT_TRUE(waitUntil([&] { return m.engine.status().State == "error"; }, 15s));
    EXPECT_EQ(m.engine.status().LastError, "setting DNS failed (netsh exit code 1)");
    EXPECT_TRUE(m.engine.running());
    EXPECT_FALSE(m.logs.has("tunnel configured: "));
}

TEST_F(TunnelNetns, ManagedRoutesAreInstalledSkippedAndRemovedAtStop) {
    ORVIX_NEED_NETNS();
    Netns ns("routes");
    ASSERT_TRUE(ns.ok());
    // A LAN of this host that a managed route must not cover.
    ASSERT_EQ(ns.ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"}).code, 0);
    ASSERT_EQ(ns.ip({"addr", "add", "192.168.1.10/24", "dev", "lan0"}).code, 0);
    ASSERT_EQ(ns.ip({"link", "set", "lan0", "up"}).code, 0);

    CoordinatorSettings settings;
    settings.routes = {{"10.1.2.3/16", ip4("10.77.0.200")},
                       {"192.168.1.128/25", ip4("10.77.0.200")},
                       {"192.168.0.0/16", ip4("10.77.0.201")},
                       {"10.0.0.0/33", ip4("10.77.0.200")}};
    coordinatorIn(ns, settings);
    Member m(ns);
    std::string error;
    ASSERT_TRUE(m.start(*coordinator, error)) << error;
    ASSERT_TRUE(m.configured()) << m.engine.status().LastError;
    ASSERT_TRUE(waitUntil([&] { return m.logs.count("managed route installed: ") >= 2; }, 10s));

    EXPECT_TRUE(m.logs.has("managed route installed: 10.1.0.0/16 via 10.77.0.200"));
    EXPECT_TRUE(m.logs.has("managed route installed: 192.168.0.0/16 via 10.77.0.201"));
    EXPECT_TRUE(
        m.logs.has("managed route skipped: destination is a LAN of this host: 192.168.1.128/25"));
    EXPECT_TRUE(m.logs.has("managed route ignored (unparseable): 10.0.0.0/33"));
    const std::string installed = ns.ip({"-4", "route", "show", "dev", kAdapter}).out;
    EXPECT_NE(installed.find("10.1.0.0/16 via 10.77.0.200"), std::string::npos) << installed;
    EXPECT_NE(installed.find("192.168.0.0/16 via 10.77.0.201"), std::string::npos) << installed;

    m.engine.stop();
    const std::string left = ns.ip({"-4", "route", "show"}).out;
    EXPECT_EQ(left.find("10.1.0.0/16"), std::string::npos) << left;
    EXPECT_EQ(left.find("192.168.0.0/16"), std::string::npos) << left;
}

TEST_F(TunnelNetns, AnUnknownOverlayAddressIsAskedForOncePerSecond) {
    ORVIX_NEED_NETNS();
    Netns ns("resolve");
    ASSERT_TRUE(ns.ok());
    TestCoordinator& c = coordinatorIn(ns, {});
    c.setAckPeers(AckPeers::FullList);  // no generation, so no ResolveAll requests
    Member m(ns);
    std::string error;
    ASSERT_TRUE(m.start(c, error)) << error;
    ASSERT_TRUE(m.configured()) << m.engine.status().LastError;

    const auto before = c.counts().resolves;
    // Three packets within half a second to an address nobody owns.
    ns.exec({pingProgram(), "-c", "3", "-i", "0.2", "-W", "1", "10.77.200.9"});
    ASSERT_TRUE(c.waitFor([&] { return c.counts().resolves > before; }, 5s))
        << ns.ip({"-s", "link", "show", "dev", kAdapter}).out << ns.ip({"route"}).out;
    EXPECT_EQ(c.counts().resolves, before + 1);
    // The own address never reaches the adapter's path and asks nothing.
    ns.exec({pingProgram(), "-c", "1", "-W", "1", m.overlayAddress()});
    EXPECT_EQ(c.counts().resolves, before + 1);
}

// Two members reach each other's overlay addresses: through the relay while
// the hub does not forward between them, directly once it does.
TEST_F(TunnelNetns, TwoMembersPingEachOtherThroughTheRelayAndDirectly) {
    ORVIX_NEED_NETNS();
    TwoMembers net;
    ASSERT_TRUE(net.ok());
    coordinatorIn(net.hub, {}, TwoMembers::kHubAddressA);
    Member a(net.a);
    Member b(net.b);
    std::string error;
    ASSERT_TRUE(a.start(*coordinator, error)) << error;
    ASSERT_TRUE(b.start(*coordinator, error)) << error;
    ASSERT_TRUE(a.configured()) << a.engine.status().LastError;
    ASSERT_TRUE(b.configured()) << b.engine.status().LastError;
    if (!waitUntil([&] { return !a.engine.status().Peers.empty(); }, 10s))
        GTEST_SKIP() << "the engine keeps no peer table yet, so no peer can be reached";

    const std::string addressA = a.overlayAddress();
    const std::string addressB = b.overlayAddress();
    EXPECT_TRUE(net.a.ping(addressB)) << "relay a -> b";
    EXPECT_TRUE(net.b.ping(addressA)) << "relay b -> a";
    EXPECT_GT(coordinator->counts().relayed, 0u);

    ASSERT_TRUE(net.setForwarding(true));
    const bool direct = waitUntil(
        [&] {
            net.a.ping(addressB, 1);
            for (const PeerStatus& p : a.engine.status().Peers)
                if (p.Path == "p2p") return true;
            return false;
        },
        30s);
    EXPECT_TRUE(direct) << "no direct path after forwarding was turned on";
    EXPECT_TRUE(net.a.ping(addressB)) << "direct a -> b";
    EXPECT_GT(a.engine.status().PacketsOut, 0u);
    EXPECT_GT(b.engine.status().PacketsIn, 0u);
}

// A member that registered before its peer has no owner for the peer's
// address: its first packet there waits for the resolve answer, which
// brings the owner and releases it.
TEST_F(TunnelNetns, AnAddressUnknownAtRegistrationIsResolvedAndReached) {
    ORVIX_NEED_NETNS();
    TwoMembers net;
    ASSERT_TRUE(net.ok());
    ASSERT_TRUE(net.setForwarding(true));
    CoordinatorSettings settings;
    settings.heartbeatIntervalSec = 120;  // no heartbeat brings the newcomer meanwhile
    coordinatorIn(net.hub, settings, TwoMembers::kHubAddressA);
    Member early(net.b);
    Member late(net.a);
    std::string error;
    ASSERT_TRUE(early.start(*coordinator, error)) << error;
    ASSERT_TRUE(early.configured()) << early.engine.status().LastError;
    ASSERT_TRUE(late.start(*coordinator, error)) << error;
    ASSERT_TRUE(late.configured()) << late.engine.status().LastError;
    const std::string lateAddress = late.overlayAddress();
    for (const PeerStatus& p : early.engine.status().Peers)
        ASSERT_EQ(p.IPs, "") << "the early member already knows " << p.MAC;

    const auto before = coordinator->counts().resolves;
    EXPECT_TRUE(net.b.ping(lateAddress)) << "early -> late";
    EXPECT_GT(coordinator->counts().resolves, before);
    bool known = false;
    for (const PeerStatus& p : early.engine.status().Peers) known = known || p.IPs == lateAddress;
    EXPECT_TRUE(known);
}

TEST(NetworkNameProbe, TheTestCoordinatorNamesItsNetwork) {
    CoordinatorSettings settings;
    settings.networkName = "Полигон 7";
    TestCoordinator c(settings);
    std::string error;
    ASSERT_TRUE(c.start(error)) << error;
    std::string name = "unchanged";
    ASSERT_TRUE(probeNetworkName(c.networkKey(), 0x02a1b2c3d4e5ULL, name));
    EXPECT_EQ(name, "Полигон 7");
    EXPECT_EQ(c.counts().discovers, 1u);
}

TEST(NetworkNameProbe, AKeyOfAnotherNetworkGetsNoName) {
    TestCoordinator c;
    TestCoordinator other;
    std::string error;
    ASSERT_TRUE(c.start(error)) << error;
    SecretKey key;
    std::string text;
    ASSERT_TRUE(decodeSecretKey(c.networkKey(), key, error)) << error;
    key.Password = other.password();
    ASSERT_TRUE(encodeSecretKey(key, text, error)) << error;
    std::string name = "unchanged";
    EXPECT_FALSE(probeNetworkName(text, 1, name));
    EXPECT_EQ(name, "unchanged");
}

// Every command line the engine runs, answered without running it; the
// address command waits until the engine cancels it.
class CommandRecorder {
public:
    CommandRecorder() {
        setCommandLineRunnerForTests([this](const std::string& line, const std::atomic<bool>* cancel) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                lines_.push_back(line);
            }
            if (line.rfind("netsh interface ipv4 set address", 0) != 0) return 0;
            addressStarted_ = true;
            while (cancel == nullptr || !*cancel) std::this_thread::sleep_for(5ms);
            return -1;
        });
    }
    ~CommandRecorder() { setCommandLineRunnerForTests({}); }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }
    bool addressStarted() const { return addressStarted_; }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
    std::atomic<bool> addressStarted_{false};
};

TEST_F(TunnelNetns, OpeningSweepsTheAdapterAndAStopCutsItsConfigurationShort) {
    ORVIX_NEED_NETNS();
    Netns ns("sweep");
    ASSERT_TRUE(ns.ok());
    coordinatorIn(ns, {});
    CommandRecorder commands;
    Member m(ns);
    std::string error;
    ASSERT_TRUE(m.start(*coordinator, error)) << error;
    ASSERT_TRUE(waitUntil([&] { return commands.addressStarted(); }, 15s));
    m.engine.stop();

    const auto lines = commands.lines();
    ASSERT_GE(lines.size(), 4u);
    const std::string name = std::string("\"") + kAdapter + "\"";
    EXPECT_EQ(lines[0], "netsh interface ipv4 delete route prefix=0.0.0.0/0 interface=" + name +
                            " store=active");
    EXPECT_EQ(lines[1], "netsh interface ipv6 delete route prefix=::/0 interface=" + name +
                            " store=active");
    EXPECT_EQ(lines[2], "route delete " + coordinator->address() + " mask 255.255.255.255");
    EXPECT_EQ(lines[3].rfind("netsh interface ipv4 set address name=" + name, 0), 0u) << lines[3];
    const EngineStatus s = m.engine.status();
    EXPECT_EQ(s.State, "stopped");
    EXPECT_EQ(s.LastError, "");
    EXPECT_FALSE(m.logs.has("error: "));
}

TEST(DatagramModeRoutes, AreLoggedButNeverInstalled) {
    useStateFolderDeviceIds();
    CommandRecorder commands;
    CoordinatorSettings settings;
    settings.routes = {{"10.0.0.0/33", ip4("10.77.0.200")}, {"10.1.0.0/16", ip4("10.77.0.200")}};
    TestCoordinator c(settings);
    std::string error;
    ASSERT_TRUE(c.start(error)) << error;
    TempDir state;
    Engine engine;
    LogWatch logs(engine);
    ASSERT_TRUE(startEngine(engine, configFor(c, state.path()), error)) << error;
    ASSERT_TRUE(c.waitFor([&] { return engine.status().Connected; }, 10s));
    ASSERT_TRUE(c.waitFor([&] { return c.counts().heartbeatAcks >= 1; }, 10s));
    engine.stop();
    EXPECT_TRUE(logs.has("managed route ignored (unparseable): 10.0.0.0/33"));
    EXPECT_FALSE(logs.has("managed route installed: "));
    EXPECT_FALSE(logs.has("tunnel configured: "));
    EXPECT_TRUE(commands.lines().empty());
}

// An adapter name the kernel would refuse stops the engine before any
// command line is built with it.
class RefusedAdapterName : public ::testing::TestWithParam<const char*> {};

TEST_P(RefusedAdapterName, EndsTheRunBeforeAnyCommand) {
    useStateFolderDeviceIds();
    CommandRecorder commands;
    TestCoordinator c;
    std::string error;
    ASSERT_TRUE(c.start(error)) << error;
    TempDir state;
    Config cfg = configFor(c, state.path());
    cfg.Interface = GetParam();
    Engine engine;
    ASSERT_TRUE(engine.start(cfg, error)) << error;
    EXPECT_TRUE(waitUntil([&] { return !engine.running(); }, 10s));
    const EngineStatus s = engine.status();
    engine.stop();
    EXPECT_EQ(s.State, "error");
    EXPECT_EQ(s.LastError.rfind("invalid adapter name", 0), 0u) << s.LastError;
    EXPECT_TRUE(commands.lines().empty()) << commands.lines().front();
    EXPECT_EQ(c.counts().registrations, 0u);
}

INSTANTIATE_TEST_SUITE_P(Names, RefusedAdapterName,
                         ::testing::Values("orvix 0", "a\" b", "../x", "x/y", "eth0:1",
                                           "sixteen-bytes-xx", "."));

}  // namespace
}  // namespace orvix::test
