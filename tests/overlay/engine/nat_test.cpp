// The engine behind a real NAT: the coordinator in a "public" namespace,
// the station and a test board each behind a router namespace of its own
// that masquerades its host. With endpoint-independent mapping and
// filtering the two punch through and the path is direct; when each router
// maps every destination to a random port, punching cannot meet and the
// coordinator's relay carries the session.
//
//   station 10.1.0.2 -- 10.1.0.1 natA 203.0.113.2 -- 203.0.113.1 pub
//   board   10.2.0.2 -- 10.2.0.1 natB 198.51.100.2 -- 198.51.100.1 pub
//   coordinator on 203.0.113.1 (in pub)
#include <gtest/gtest.h>

#include <memory>

#include "tests/overlay/engine/engine_test_support.h"
#include "tests/overlay/engine/netns_topology.h"
#include "tests/peers/board/test_board.h"
#include "overlay/protocol/ids.h"

namespace orvix::test {
namespace {

// Runs the coordinator, the engine and a test board in separate network namespaces and sends
// datagrams until the engine reports the expected path to the board. Mapping decides which
// iptables rules NatWorld installs, and with them whether that path must be "p2p" or "relay". The
// order of the start matters: the coordinator comes first because the other two are given its
// address and key, then the engine, then the board, whose serial is made from the engine's device
// id. The fixture holds all three and stops them even when a test ends early.
constexpr auto kWait = 45s;

// The addresses of one side. wan and pubSide are the two ends of the link between router and pub,
// lanRouter and lanHost the two ends of the link to the host. pubDev names the device inside pub,
// where both routers' links end, so it must differ between them.
struct Router {
    const char* role;
    const char* lanRouter;
    const char* lanHost;
    const char* wan;
    const char* pubSide;
    const char* pubDev;
};

constexpr Router kRouterA{"natA", "10.1.0.1", "10.1.0.2", "203.0.113.2", "203.0.113.1", "pa"};
constexpr Router kRouterB{"natB", "10.2.0.1", "10.2.0.2", "198.51.100.2", "198.51.100.1", "pb"};

enum class Mapping {
    EndpointIndependent,  // one public port per host port, open to anyone
    RandomPerDestination, // a fresh random port for every destination
};

// The five namespaces and their links; ok() only when every step worked.
class NatWorld {
public:
    // The namespaces are members and so exist before this body runs. Each stage returns at the
    // first failure with the reason in why, and ok is set last, so a half-built network never
    // passes for a working one.
    explicit NatWorld(Mapping mapping) {
        if (!pub.ok() || !natA.ok() || !natB.ok() || !hostA.ok() || !hostB.ok()) {
            why = "network namespaces cannot be made: " + netnsUnavailableReason();
            return;
        }
        if (!wire(kRouterA, natA, hostA) || !wire(kRouterB, natB, hostB)) return;
        // The two routers sit in different /24 networks that meet only in pub. Without forwarding
        // there, both could still reach pub itself, but never each other, and no punching could
        // work.
        if (!pub.setSysctl("ipv4/ip_forward", "1")) {
            why = "cannot turn on forwarding";
            return;
        }
        if (!masquerade(natA, kRouterA, mapping) || !masquerade(natB, kRouterB, mapping)) return;
        ok = true;
    }

    bool ok = false;
    std::string why;
    Netns pub{"pub"};
    Netns natA{"natA"};
    Netns natB{"natB"};
    Netns hostA{"hostA"};
    Netns hostB{"hostB"};

private:
    // Keeps the first failure only, and hands the result back so that the && chains stop at that
    // command.
    bool step(bool done, const std::string& what) {
        if (!done && why.empty()) why = "network set-up failed: " + what;
        return done;
    }

    bool wire(const Router& r, const Netns& nat, const Netns& host) {
        const std::string wan = std::string(r.wan) + "/24", pubSide = std::string(r.pubSide) + "/24";
        const std::string lanRouter = std::string(r.lanRouter) + "/24", lanHost = std::string(r.lanHost) + "/24";
        // The peer end is created directly in the router's namespace, so both routers can call
        // theirs "wan" without a clash. Each device gets its address and is set up before the
        // route through it, because the kernel refuses a gateway that it can't reach. pub gets no
        // route to the 10.x networks, since masquerading hides them.
        return step(pub.ip({"link", "add", r.pubDev, "type", "veth", "peer", "name", "wan", "netns", nat.name()}).code == 0, "wan link") &&
               step(pub.ip({"addr", "add", pubSide, "dev", r.pubDev}).code == 0, "pub address") &&
               step(pub.ip({"link", "set", r.pubDev, "up"}).code == 0, "pub link up") &&
               step(nat.ip({"addr", "add", wan, "dev", "wan"}).code == 0, "wan address") &&
               step(nat.ip({"link", "set", "wan", "up"}).code == 0, "wan up") &&
               step(nat.ip({"link", "add", "lan", "type", "veth", "peer", "name", "eth0", "netns", host.name()}).code == 0, "lan link") &&
               step(nat.ip({"addr", "add", lanRouter, "dev", "lan"}).code == 0, "lan address") &&
               step(nat.ip({"link", "set", "lan", "up"}).code == 0, "lan up") &&
               step(nat.ip({"route", "add", "default", "via", r.pubSide}).code == 0, "router default route") &&
               step(host.ip({"addr", "add", lanHost, "dev", "eth0"}).code == 0, "host address") &&
               step(host.ip({"link", "set", "eth0", "up"}).code == 0, "host up") &&
               step(host.ip({"route", "add", "default", "via", r.lanRouter}).code == 0, "host default route") &&
               step(nat.setSysctl("ipv4/ip_forward", "1"), "router forwarding");
    }

    bool masquerade(const Netns& nat, const Router& r, Mapping mapping) {
        std::vector<std::string> rule = {"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "wan", "-j", "MASQUERADE"};
        if (mapping == Mapping::RandomPerDestination) rule.push_back("--random-fully");
        if (!step(nat.exec(rule).code == 0, "iptables masquerade (is iptables installed?)")) return false;
        // Without the inbound rule, only datagrams that belong to a flow the host opened itself
        // are passed on to it. Together with the random ports, that keeps the two sides from
        // meeting.
        if (mapping == Mapping::RandomPerDestination) return true;
        // Inbound datagrams for any port go to the one host behind the
        // router: with the port kept by the masquerade, that makes mapping
        // and filtering independent of the remote endpoint.
        return step(nat.exec({"iptables", "-t", "nat", "-A", "PREROUTING", "-i", "wan", "-p", "udp",
                              "-j", "DNAT", "--to-destination", r.lanHost}).code == 0,
                    "iptables inbound forwarding");
    }
};

class BehindNat : public ::testing::TestWithParam<Mapping> {
protected:
    void SetUp() override { useStateFolderDeviceIds(); }
    void TearDown() override {
        // The engine stops first, while the coordinator is still there to hear it. The board and
        // the coordinator may be null, because this also runs after a test that was skipped or
        // failed early.
        engine.stop();
        if (board) board->stop();
        if (coordinator) coordinator->stop();
    }

    std::unique_ptr<TestCoordinator> coordinator;
    std::unique_ptr<TestBoard> board;
    std::mutex inboxMu;
    std::vector<Bytes> inbox;
    TempDir state;
    Engine engine;
    LogWatch logs{engine};
};

TEST_P(BehindNat, DatagramsTakeTheDirectPathOrTheRelay) {
    const Mapping mapping = GetParam();
    NatWorld world(mapping);
    if (!world.ok) ORVIX_SKIP_OR_FAIL(world.why);

    {
        // On Linux a socket belongs to the namespace it is created in, and a new thread takes over
        // that of its creator, so start() has to be called inside this scope.
        EnterNetns in(world.pub);
        ASSERT_TRUE(in.ok());
        CoordinatorSettings s;
        s.heartbeatIntervalSec = 1;
        coordinator = std::make_unique<TestCoordinator>(s);
        std::string error;
        ASSERT_TRUE(coordinator->start(kRouterA.pubSide, error)) << error;
    }
    // Set before the start, so that no early datagram is missed. The wait below reads inbox too,
    // hence the lock.
    engine.setDatagramHandler([&](std::uint64_t, const std::uint8_t* d, std::size_t n) {
        std::lock_guard<std::mutex> lock(inboxMu);
        inbox.emplace_back(d, d + n);
    });
    {
        // The engine thread starts here and stays in the station's namespace.
        EnterNetns in(world.hostA);
        ASSERT_TRUE(in.ok());
        std::string error;
        ASSERT_TRUE(engine.start(configFor(*coordinator, state.path()), error)) << error;
    }
    ASSERT_TRUE(waitUntil([&] { return engine.status().Connected; }, kWait));
    {
        EnterNetns in(world.hostB);
        ASSERT_TRUE(in.ok());
        BoardSettings s;
        s.networkKey = coordinator->networkKey();
        // An engine that was never started reports device id 0, so this can't be moved ahead of
        // the engine's start.
        s.serial = TestBoard::serialForRole("nat-board", engine.deviceId(), false);
        s.name = "Rover";
        s.bindAddress = kRouterB.lanHost;
        s.coordinator = coordinator->endpoint();
        board = std::make_unique<TestBoard>(s);
        std::string error;
        ASSERT_TRUE(board->start(error)) << error;
    }
    ASSERT_TRUE(board->waitFor([&] { return board->registered(); }, kWait));
    const std::uint64_t id = board->deviceId();
    // Takes a new snapshot at each call, so that the waits below see the path change; empty while
    // the engine doesn't list the board.
    auto row = [&]() -> std::optional<PeerStatus> {
        for (const PeerStatus& p : engine.status().Peers)
            if (p.MAC == formatMac(id)) return p;
        return std::nullopt;
    };
    ASSERT_TRUE(waitUntil([&] { return row().has_value(); }, kWait));

    // The coordinator sees both behind their routers' public addresses.
    auto seen = coordinator->client(engine.deviceId());
    ASSERT_TRUE(seen.has_value());
    // rfind from position 0 is a prefix test. The port is left out because the router may pick
    // another one.
    EXPECT_EQ(seen->endpoint.toString().rfind(std::string(kRouterA.wan) + ":", 0), 0u);

    const std::string wantPath = mapping == Mapping::EndpointIndependent ? "p2p" : "relay";
    std::size_t sent = 0;
    // Each pass sends another datagram, since one sent before the path stands may be lost. The
    // wait ends only when something has come back and the path is the wanted one, as a first
    // answer may still have gone through the relay.
    ASSERT_TRUE(waitUntil(
        [&] {
            const Bytes d = {7, std::uint8_t(sent++)};
            engine.sendDatagram(id, d.data(), d.size());
            std::lock_guard<std::mutex> lock(inboxMu);
            auto r = row();
            return !inbox.empty() && r && r->Path == wantPath;
        },
        kWait))
        << "path: " << (row() ? row()->Path : "none");
    auto r = row();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->Established);
    if (mapping == Mapping::EndpointIndependent) {
        EXPECT_EQ(r->Endpoint.rfind(std::string(kRouterB.wan) + ":", 0), 0u) << r->Endpoint;
        // Only the newest datagram is checked: earlier ones may have been relayed before the
        // direct path was found.
        EXPECT_FALSE(board->datagrams().back().viaRelay);
    } else {
        // Lower bounds, because the number of datagrams depends on how many passes the wait took.
        EXPECT_GE(r->RelayPkts, 2u);
        EXPECT_TRUE(board->datagrams().back().viaRelay);
        EXPECT_GE(coordinator->counts().relayed, 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Mappings, BehindNat,
                         ::testing::Values(Mapping::EndpointIndependent, Mapping::RandomPerDestination),
                         [](const auto& info) {
                             return std::string(info.param == Mapping::EndpointIndependent
                                                    ? "EndpointIndependent"
                                                    : "RandomPerDestination");
                         });

}  // namespace
}  // namespace orvix::test
