// What the engine offers the console, with the real engine against the test
// coordinator: the label it registers with and reports, each accepted
// registration's routes and addresses handed to the program, and a socket
// that keeps IPv6 sources while IPv4 (and IPv4-mapped) ones stay family 4.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "console/config.h"
#include "overlay/engine/engine.h"
#include "overlay/engine/udp_socket.h"
#include "overlay/protocol/ids.h"
#include "tests/console/channel_test_support.h"
#include "tests/console/temp_dir.h"
#include "tests/peers/coordinator/test_coordinator.h"

namespace orvix::console::testing {
namespace {

struct LabelCase {
    const char* name;
    // Unset and empty are different: without a value the engine makes up its own label, while an
    // empty string is sent as it is.
    std::optional<std::string> label;
    bool expectOwn;  // the engine's own "win:" label
    const char* expected;
};

// Each case gets its own coordinator, state folder and engine, so the last register request can
// only come from the engine under test. The label is checked at both ends: in the request that the
// coordinator received and in the engine's own status.
TEST(ConsoleEngineAdditions, LabelIsRegisteredAndReportedAsGiven) {
    const std::vector<LabelCase> cases = {
        {"empty, as on a PC", std::string(), false, ""},
        {"a board's label", std::string("rpi5:10000000abcdef"), false, "rpi5:10000000abcdef"},
        {"unset", std::nullopt, true, ""},
    };
    for (const LabelCase& c : cases) {
        orvix::test::TestCoordinator coordinator;
        std::string error;
        ASSERT_TRUE(coordinator.start(error)) << error;
        TempDir dir;
        EngineOptions options;
        options.console = true;
        options.label = c.label;
        Engine engine(options);
        engine.setDatagramHandler([](std::uint64_t, const std::uint8_t*, std::size_t) {});
        ASSERT_TRUE(engine.start(consoleConfig(coordinator.networkKey(), dir.path()), error)) << error;
        // A successful start does not yet mean a registration, so the request is looked at only
        // once the engine reports that it is connected.
        ASSERT_TRUE(waitUntil([&] { return engine.status().Connected; })) << c.name;
        const auto seen = coordinator.lastRegisterRequest();
        ASSERT_TRUE(seen.has_value()) << c.name;
        if (c.expectOwn) {
            // Only the prefix is fixed here, as the engine chooses the rest of its own label.
            EXPECT_EQ(seen->request.Label.rfind("win:", 0), 0u) << c.name;
        } else {
            EXPECT_EQ(seen->request.Label, c.expected) << c.name;
        }
        EXPECT_EQ(engine.status().Label, seen->request.Label) << c.name;
        engine.stop();
    }
}

TEST(ConsoleEngineAdditions, EachAcceptedRegistrationHandsOverRoutesAndAddresses) {
    orvix::test::CoordinatorSettings settings;
    settings.cidr = "10.88.0.0/16";
    settings.routes = {{"192.168.50.0/24", (10u << 24) | (88u << 16) | 1u}, {"172.20.0.0/16", 7}};
    orvix::test::TestCoordinator coordinator(settings);
    std::string error;
    ASSERT_TRUE(coordinator.start(error)) << error;

    // Both are declared before the engine and so destroyed after it. The callback keeps references
    // to them, and these must hold even when a failed assertion leaves the test early.
    std::mutex mu;
    std::vector<RegistrationInfo> seen;
    EngineOptions options;
    options.console = true;
    options.onRegistered = [&](const RegistrationInfo& info) {
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(info);
    };
    TempDir dir;
    Engine engine(options);
    engine.setDatagramHandler([](std::uint64_t, const std::uint8_t*, std::size_t) {});
    ASSERT_TRUE(engine.start(consoleConfig(coordinator.networkKey(), dir.path()), error)) << error;
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mu);
        return !seen.empty();
    }));
    // A new configuration version makes the engine register again.
    coordinator.bumpConfigVersion();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mu);
        // At least two, not exactly two, because further registrations may arrive between checks.
        return seen.size() >= 2;
    }, std::chrono::seconds(20)));
    // The status is read while the engine still runs, for its addresses are compared below with
    // those handed over.
    const EngineStatus status = engine.status();
    engine.stop();

    std::lock_guard<std::mutex> lock(mu);
    // Taking the front of an empty list would be undefined, so this has to stop the test first.
    // The check of the route count in the loop guards the indexing in the same way.
    ASSERT_FALSE(status.IPs.empty());
    for (const RegistrationInfo& info : seen) {
        ASSERT_EQ(info.routes.size(), 2u);
        EXPECT_EQ(info.routes[0].Dest, "192.168.50.0/24");
        EXPECT_EQ(info.routes[0].Via, settings.routes[0].Via);
        EXPECT_EQ(info.routes[1].Dest, "172.20.0.0/16");
        EXPECT_EQ(info.cidr, "10.88.0.0/16");
        // The callback gives the address as a number and the status gives it as text, so it is
        // converted before the comparison.
        EXPECT_EQ(uintToIp(info.firstIp), status.IPs.front());
    }
}

// A datagram from `from` (an IPv4 or IPv6 socket address) to the port.
void sendFrom(int family, const char* fromAddress, std::uint16_t toPort) {
    // The given address is the one the datagram is sent to. The socket is never bound, so the
    // system picks the source, and for a loopback destination that is the same loopback address,
    // which the receiver then sees as the sender.
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // The size includes the terminating NUL, so three bytes are sent.
    const char payload[] = "hi";
    if (family == AF_INET6) {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(toPort);
        ASSERT_EQ(::inet_pton(AF_INET6, fromAddress, &to.sin6_addr), 1);
        ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(toPort);
        ASSERT_EQ(::inet_pton(AF_INET, fromAddress, &to.sin_addr), 1);
        ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
}

// The next datagram, waited for as long as a busy machine may need.
bool receiveOne(UdpSocket& sock, Endpoint& sender) {
    std::uint8_t buf[64];
    // Nothing ever raises this signal, so the wait ends only with a datagram or at its limit.
    WakeSignal never;
    if (waitForInput(sock, never, 30000) != WaitResult::Readable) return false;
    std::size_t length = 0;
    int code = 0;
    return sock.receive(buf, sizeof buf, length, sender, code) == UdpSocket::RecvResult::Datagram;
}

// The IPv4 part runs first, in both directions, because the IPv6 part is skipped on a host without
// an IPv6 loopback.
TEST(ConsoleEngineAdditions, DualStackSocketKeepsIpv6SourcesAndMapsIpv4Back) {
    UdpSocket sock;
    ASSERT_TRUE(sock.open(true));
    ASSERT_TRUE(sock.bindAny());
    const std::uint16_t port = sock.localPort();
    ASSERT_NE(port, 0);

    sendFrom(AF_INET, "127.0.0.1", port);
    Endpoint sender;
    ASSERT_TRUE(receiveOne(sock, sender));
    EXPECT_EQ(sender.Fam, FamIPv4);
    // The sender's port is picked by the system, so only the text before it can be compared.
    EXPECT_EQ(sender.toString().rfind("127.0.0.1:", 0), 0u) << sender.toString();

    // Answers to IPv4 go out in the mapped form and arrive as IPv4.
    UdpSocket peer;
    ASSERT_TRUE(peer.open(false));
    ASSERT_TRUE(peer.bindAny());
    // 127 in the top byte and 1 in the lowest make 127.0.0.1. The peer is opened with false, in
    // contrast to the socket under test.
    Endpoint to = ipv4Endpoint((127u << 24) | 1u, peer.localPort());
    const std::uint8_t answer[] = {1, 2, 3};
    sock.sendTo(to, answer, sizeof answer);
    Endpoint back;
    ASSERT_TRUE(receiveOne(peer, back));
    // The answer must leave from the very port that received the first datagram, not from another
    // socket.
    EXPECT_EQ(back.Port, port);

    // Finds out whether ::1 can be used by binding a throwaway socket to it. The port stays zero,
    // so the system picks a free one and the bind cannot clash with a port in use.
    const int probe = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 loop6{};
    loop6.sin6_family = AF_INET6;
    loop6.sin6_addr = in6addr_loopback;
    const bool haveIpv6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&loop6), sizeof loop6) == 0;
    if (probe >= 0) ::close(probe);
    if (!haveIpv6) GTEST_SKIP() << "no IPv6 loopback on this host";
    sendFrom(AF_INET6, "::1", port);
    ASSERT_TRUE(receiveOne(sock, sender));
    EXPECT_EQ(sender.Fam, FamIPv6);
    // The compact form writes out all eight groups, so ::1 appears as 0:0:0:0:0:0:0:1.
    EXPECT_EQ(sender.toString(Ipv6Text::Compact).rfind("[0:0:0:0:0:0:0:1]:", 0), 0u)
        << sender.toString(Ipv6Text::Compact);

}

}  // namespace
}  // namespace orvix::console::testing
