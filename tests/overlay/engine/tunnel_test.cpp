// Tunnel mode for real: engines without a datagram handler inside network
// namespaces of their own, each with its adapter, against the test
// coordinator. Pings travel between the members' overlay addresses, unknown
// addresses are resolved, and managed routes come and go with the engine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "overlay/client/name_probe.h"
#include "overlay/client/system_command.h"
#include "overlay/engine/engine.h"
#include "overlay/protocol/ids.h"
#include "overlay/protocol/secretkey.h"
#include "tests/overlay/engine/engine_test_support.h"
#include "tests/overlay/client/ip_packets.h"
#include "tests/overlay/engine/netns_topology.h"
#include "tests/peers/board/test_board.h"

namespace orvix::test {
namespace {

constexpr const char* kAdapter = "orvix0";

std::uint32_t ip4(const char* text) {
    std::uint32_t value = 0;
    parseIpv4(text, value);
    return value;
}

#define ORVIX_NEED_NETNS()                                                                   \
    do {                                                                                     \
        const std::string why = netnsUnavailableReason();                                   \
        if (!why.empty())                                                                    \
            ORVIX_SKIP_OR_FAIL("needs root, network namespaces and /dev/net/tun: " << why); \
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
        return waitUntil([&] { return logs.has("tunnel configured: ip="); }, 30s) &&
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

// Starts two members against the coordinator and waits until each adapter
// holds its assigned address.
void startMembers(const TestCoordinator& coordinator, Member& a, Member& b) {
    std::string error;
    ASSERT_TRUE(a.start(coordinator, error)) << error;
    ASSERT_TRUE(b.start(coordinator, error)) << error;
    ASSERT_TRUE(a.configured()) << a.engine.status().LastError;
    ASSERT_TRUE(b.configured()) << b.engine.status().LastError;
}

// Pings the address from the member's namespace until the member lists a
// direct path to a peer; false when none comes.
bool reachDirectly(const Netns& from, Member& member, const std::string& address) {
    return waitUntil(
        [&] {
            from.ping(address, 1);
            for (const PeerStatus& p : member.engine.status().Peers)
                if (p.Path == "p2p") return true;
            return false;
        },
        30s);
}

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
    ASSERT_TRUE(coordinator->waitFor([&] { return coordinator->counts().heartbeatAcks >= 2; }, 30s));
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
    ASSERT_TRUE(waitUntil([&] { return m.engine.status().State == "error"; }, 30s));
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
    ASSERT_TRUE(waitUntil([&] { return m.logs.count("managed route installed: ") >= 2; }, 30s));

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

// Datagrams sent from inside a namespace, one after the other.
void sendUdpIn(const Netns& ns, const std::string& address, int count) {
    EnterNetns inside(ns);
    ASSERT_TRUE(inside.ok());
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ASSERT_EQ(::inet_pton(AF_INET, address.c_str(), &to.sin_addr), 1);
    for (int i = 0; i < count; ++i)
        ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
}

// How often the coordinator was asked for the owner of an address.
std::size_t resolvesFor(const TestCoordinator& c, std::uint32_t address) {
    std::size_t n = 0;
    for (const Resolve& r : c.resolveRequests()) n += r.Mode == ResolveByIP && r.IP == address;
    return n;
}

// The engine asks for an unknown address at most once a second (held to
// its clock in the tunnel state tests); end to end, three packets sent back
// to back bring one question, and the own address none. Each check waits
// for the question about a later address, which the engine reads after
// the packets before it.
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

    sendUdpIn(ns, "10.77.200.9", 3);
    sendUdpIn(ns, "10.77.200.10", 1);
    ASSERT_TRUE(c.waitFor([&] { return resolvesFor(c, ip4("10.77.200.10")) > 0; }, 30s))
        << ns.ip({"-s", "link", "show", "dev", kAdapter}).out << ns.ip({"route"}).out;
    EXPECT_EQ(resolvesFor(c, ip4("10.77.200.9")), 1u);

    // The own address never reaches the adapter's path and asks nothing.
    sendUdpIn(ns, m.overlayAddress(), 1);
    sendUdpIn(ns, "10.77.200.11", 1);
    ASSERT_TRUE(c.waitFor([&] { return resolvesFor(c, ip4("10.77.200.11")) > 0; }, 30s));
    EXPECT_EQ(resolvesFor(c, ip4(m.overlayAddress().c_str())), 0u);
    EXPECT_EQ(resolvesFor(c, ip4("10.77.200.9")), 1u);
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
    ASSERT_NO_FATAL_FAILURE(startMembers(*coordinator, a, b));
    // Without a peer in the table there is nothing to reach: that is a failure.
    ASSERT_TRUE(waitUntil([&] { return !a.engine.status().Peers.empty(); }, 30s))
        << "member a never listed member b as a peer";

    const std::string addressA = a.overlayAddress();
    const std::string addressB = b.overlayAddress();
    EXPECT_TRUE(net.a.ping(addressB)) << "relay a -> b";
    EXPECT_TRUE(net.b.ping(addressA)) << "relay b -> a";
    EXPECT_GT(coordinator->counts().relayed, 0u);

    ASSERT_TRUE(net.setForwarding(true));
    EXPECT_TRUE(reachDirectly(net.a, a, addressB)) << "no direct path after forwarding was turned on";
    EXPECT_TRUE(net.a.ping(addressB)) << "direct a -> b";
    EXPECT_GT(a.engine.status().PacketsOut, 0u);
    EXPECT_GT(b.engine.status().PacketsIn, 0u);
}

// A TCP stream of a few MiB over the direct path: the adapter hands the
// sender's engine runs of full-size packets between short acks, which
// leave in batch sends (segmented runs where the system offers them); the
// stream must arrive whole and unchanged.
TEST_F(TunnelNetns, ABulkStreamCrossesTheDirectPathWhole) {
    ORVIX_NEED_NETNS();
    TwoMembers net;
    ASSERT_TRUE(net.ok());
    ASSERT_TRUE(net.setForwarding(true));
    coordinatorIn(net.hub, {}, TwoMembers::kHubAddressA);
    Member a(net.a);
    Member b(net.b);
    ASSERT_NO_FATAL_FAILURE(startMembers(*coordinator, a, b));
    const std::string addressB = b.overlayAddress();
    ASSERT_TRUE(reachDirectly(net.a, a, addressB)) << "no direct path between the members";

    sockaddr_in at{};
    at.sin_family = AF_INET;
    ASSERT_EQ(::inet_pton(AF_INET, addressB.c_str(), &at.sin_addr), 1);
    int listener = -1;
    {
        EnterNetns inside(net.b);
        ASSERT_TRUE(inside.ok());
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t length = sizeof at;
        ASSERT_GE(listener, 0);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
    }
    int client = -1;
    {
        EnterNetns inside(net.a);
        ASSERT_TRUE(inside.ok());
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(client, 0);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    }
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(server, 0);

    // Bytes that differ along the stream, so that a lost, doubled or
    // misplaced piece shows at its offset.
    constexpr std::size_t kStream = 8u << 20;
    auto byteAt = [](std::size_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); };
    std::thread sender([&] {
        std::vector<std::uint8_t> chunk(65536);
        for (std::size_t sent = 0; sent < kStream;) {
            const std::size_t n = std::min(chunk.size(), kStream - sent);
            for (std::size_t i = 0; i < n; ++i) chunk[i] = byteAt(sent + i);
            std::size_t done = 0;
            while (done < n) {
                const ssize_t w = ::send(client, chunk.data() + done, n - done, MSG_NOSIGNAL);
                if (w <= 0) return;
                done += static_cast<std::size_t>(w);
            }
            sent += n;
        }
        ::shutdown(client, SHUT_WR);
    });
    std::size_t received = 0;
    std::size_t firstWrong = kStream;
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        // A stall ends the case rather than hanging it; no rate is asked for.
        pollfd p{server, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) break;
        const ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && firstWrong == kStream; ++i)
            if (buffer[static_cast<std::size_t>(i)] != byteAt(received + static_cast<std::size_t>(i)))
                firstWrong = received + static_cast<std::size_t>(i);
        received += static_cast<std::size_t>(n);
    }
    ::shutdown(client, SHUT_RDWR);
    sender.join();
    ::close(client);
    ::close(server);
    EXPECT_EQ(received, kStream);
    EXPECT_EQ(firstWrong, kStream) << "the stream differs from byte " << firstWrong;
    // The stream went as the engine's own packets, one per full segment
    // at the least.
    EXPECT_GE(a.engine.status().PacketsOut, kStream / 1500);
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

// A UDP socket inside a namespace that records what reaches it.
class NsUdpReceiver {
public:
    explicit NsUdpReceiver(const Netns& ns) {
        EnterNetns inside(ns);
        if (!inside.ok()) return;
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        socklen_t length = sizeof any;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&any), &length) != 0)
            return;
        port_ = ntohs(any.sin_port);
    }
    ~NsUdpReceiver() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // Takes every datagram that arrives until one carries `payload` or the
    // time runs out; true when it came.
    bool waitFor(const std::string& payload, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!seen(payload)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200))) > 0) takeAll();
        }
        return true;
    }
    // Whatever has arrived so far, taken without waiting.
    bool seen(const std::string& payload) {
        takeAll();
        for (const auto& [from, data] : got_)
            if (data == payload) return true;
        return false;
    }

private:
    void takeAll() {
        char buf[2048];
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) return;
            got_.emplace_back(ntohl(from.sin_addr.s_addr), std::string(buf, static_cast<std::size_t>(n)));
        }
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<std::pair<std::uint32_t, std::string>> got_;
};

// IP packets that a peer sends through the tunnel reach this machine only
// from the peer's own addresses, from overlay addresses that nobody owns yet
// and from the networks the peer is the managed next hop of. The peer is the
// test board, the receiver a real engine with a real adapter; the kernel is
// told to take any source, so the engine's check is the only one.
TEST_F(TunnelNetns, APeerSendsOnlyFromAddressesItMaySpeakFor) {
    ORVIX_NEED_NETNS();
    Netns ns("spoof");
    ASSERT_TRUE(ns.ok());
    CoordinatorSettings settings;
    settings.heartbeatIntervalSec = 1;
    // A member that owns 10.77.9.9 and is the next hop of 192.168.78.0/24.
    const std::uint32_t otherMember = ip4("10.77.9.9");
    settings.routes = {{"192.168.78.0/24", otherMember}};
    TestCoordinator& c = coordinatorIn(ns, settings);
    PeerInfo other;
    other.MAC = 0x02aaaaaaaa09ull;
    other.IPs = {otherMember};
    other.Flags = PeerFlagOnline;
    other.Name = "other";
    c.addPeer(other);

    std::unique_ptr<TestBoard> board;
    {
        EnterNetns inside(ns);
        ASSERT_TRUE(inside.ok());
        BoardSettings b;
        b.networkKey = c.networkKey();
        b.serial = "spoof-board";
        b.name = "spoof-board";
        b.echo = false;
        board = std::make_unique<TestBoard>(b);
        std::string error;
        ASSERT_TRUE(board->start(error)) << error;
    }
    ASSERT_TRUE(board->waitFor([&] { return board->registered() && !board->assignedIPs().empty(); }, 30s));
    const std::uint32_t boardIp = board->assignedIPs().front();

    Member m(ns);
    std::string error;
    ASSERT_TRUE(m.start(c, error)) << error;
    ASSERT_TRUE(m.configured()) << m.engine.status().LastError;
    const std::string boardMac = formatMac(board->deviceId());
    auto boardRow = [&]() -> std::optional<PeerStatus> {
        for (const PeerStatus& p : m.engine.status().Peers)
            if (p.MAC == boardMac) return p;
        return std::nullopt;
    };
    // The engine knows who owns which address before anything is sent.
    ASSERT_TRUE(waitUntil([&] {
        auto row = boardRow();
        return row && row->IPs == uintToIp(boardIp);
    }, 30s)) << "the engine never listed the board's address";
    std::uint32_t own = 0;
    ASSERT_TRUE(parseIpv4(m.overlayAddress(), own));

    ASSERT_TRUE(ns.setSysctl("ipv4/conf/all/rp_filter", "0"));
    ASSERT_TRUE(ns.setSysctl(std::string("ipv4/conf/") + kAdapter + "/rp_filter", "0"));
    ASSERT_TRUE(ns.setSysctl(std::string("ipv4/conf/") + kAdapter + "/accept_local", "1"));
    NsUdpReceiver receiver(ns);
    ASSERT_NE(receiver.port(), 0);

    board->connectTo(m.engine.deviceId());
    ASSERT_TRUE(board->waitFor([&] {
        auto view = board->peer(m.engine.deviceId());
        return view && view->established;
    }, 30s)) << "no session between the board and the engine";
    // On a slow machine the board's next campaign try can leave before the
    // engine's answer to the first comes back; the engine refuses that try
    // (no tag yet for a key it has pinned), and the board keys from the
    // answer to the first try against its own newer salt. Its next
    // keep-alive poke, while data flows, starts the exchange over. A packet
    // this machine receives proves the session; the pause between tries is
    // that of the pokes, so no earlier try is still on its way after it.
    bool proven = false;
    for (int k = 0; k < 8 && !proven; ++k) {
        const std::string payload = "proof " + std::to_string(k);
        ASSERT_TRUE(board->sendIpPacket(
            m.engine.deviceId(), orvix::testing::udpPacket(boardIp, own, 4242, receiver.port(), payload)));
        proven = receiver.waitFor(payload, 5s);
    }
    ASSERT_TRUE(proven) << "no packet of the board reached this machine";

    struct Case {
        const char* name;
        std::uint32_t source;
        bool delivered;
    };
    const Case cases[] = {
        {"the board's own address", boardIp, true},
        {"an overlay address nobody owns", ip4("10.77.200.1"), true},
        {"another member's address", otherMember, false},
        {"this device's own address", own, false},
        {"an address outside the overlay", ip4("198.51.100.7"), false},
        {"a network another member is the next hop of", ip4("192.168.78.5"), false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::uint64_t openedBefore = boardRow().value_or(PeerStatus{}).PktsRecv;
        const std::uint64_t writtenBefore = m.engine.status().PacketsIn;
        const std::string payload = std::string("from ") + k.name;
        ASSERT_TRUE(board->sendIpPacket(
            m.engine.deviceId(), orvix::testing::udpPacket(k.source, own, 4242, receiver.port(), payload)));
        // The engine has opened it once the peer's count moves; the adapter
        // count of the same pass says whether it went further.
        ASSERT_TRUE(waitUntil([&] { return boardRow().value_or(PeerStatus{}).PktsRecv > openedBefore; }, 30s));
        EXPECT_EQ(m.engine.status().PacketsIn, writtenBefore + (k.delivered ? 1 : 0));
        if (k.delivered) {
            EXPECT_TRUE(receiver.waitFor(payload, 30s)) << "not delivered on this machine";
        }
    }
    for (const Case& k : cases) {
        if (!k.delivered) {
            EXPECT_FALSE(receiver.seen(std::string("from ") + k.name)) << k.name;
        }
    }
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
    ASSERT_TRUE(waitUntil([&] { return commands.addressStarted(); }, 30s));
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
    ASSERT_TRUE(c.waitFor([&] { return engine.status().Connected; }, 30s));
    ASSERT_TRUE(c.waitFor([&] { return c.counts().heartbeatAcks >= 1; }, 30s));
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
    EXPECT_TRUE(waitUntil([&] { return !engine.running(); }, 30s));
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
