// The adapter against the real tun driver, each test inside a network
// namespace of its own: opening and closing, packets in both directions, and
// address, MTU and routes applied through the real translators.
#include "overlay/client/tun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "overlay/client/system_command.h"
#include "tests/overlay/client/ip_packets.h"
#include "tests/overlay/client/netns_scope.h"

namespace orvix {
namespace {

using testing::ipJson;
using testing::runCaptured;

constexpr std::uint32_t kOwn = 0x0A4D0001;   // 10.77.0.1, the adapter
constexpr std::uint32_t kPeer = 0x0A4D0009;  // 10.77.0.9, beyond it

bool interfaceExists(const std::string& name) {
    return ipJson({"link", "show", "dev", name}).find("\"ifname\":\"" + name + "\"") !=
           std::string::npos;
}

// Waits on the adapter's read event, then takes packets until one matches.
bool readUdpTo(TunDevice& tun, std::uint32_t dst, std::uint16_t port, std::string& payload,
               Bytes& packet) {
    for (int round = 0; round < 50; ++round) {
        pollfd p{tun.readWaitEvent(), POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0) return false;
        while (tun.readPacket(packet)) {
            if (testing::udpPayloadTo(packet, dst, port, payload)) return true;
        }
    }
    return false;
}

int udpSocket() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

sockaddr_in address(std::uint32_t ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ip);
    return a;
}

TEST(TunDevice, OpensTakesItsAddressAndRoutesAndGivesThemBackOnClose) {
    ORVIX_ENTER_NETNS(ns);
    TunDevice tun;
    std::string error;
    ASSERT_TRUE(tun.open("orvixt0", error)) << error;
    EXPECT_TRUE(tun.isOpen());
    EXPECT_NE(tun.ifIndex(), 0u);
    EXPECT_GE(tun.readWaitEvent(), 0);
    EXPECT_TRUE(interfaceExists("orvixt0"));

    ASSERT_TRUE(tun.configure("10.77.0.1", 24, 1400, "", error, nullptr)) << error;
    const std::string addr = ipJson({"addr", "show", "dev", "orvixt0"});
    EXPECT_NE(addr.find("\"local\":\"10.77.0.1\",\"prefixlen\":24"), std::string::npos) << addr;
    EXPECT_NE(addr.find("\"mtu\":1400"), std::string::npos) << addr;
    EXPECT_NE(addr.find("\"UP\""), std::string::npos) << addr;

    ASSERT_TRUE(tun.addRoute("198.51.100.0", 24, "10.77.0.7", error)) << error;
    std::string route = ipJson({"route", "show", "198.51.100.0/24"});
    EXPECT_NE(route.find("\"gateway\":\"10.77.0.7\",\"dev\":\"orvixt0\""), std::string::npos)
        << route;
    tun.delRoute("198.51.100.0", 24, "10.77.0.7");
    EXPECT_EQ(ipJson({"route", "show", "198.51.100.0/24"}), "[]\n");

    // The adapter's own network is not one of the host's other networks.
    for (const AttachedNetwork& n : tun.attachedNetworks()) EXPECT_NE(n.first, 0x0A4D0000u);

    ASSERT_TRUE(tun.addRoute("198.51.100.0", 24, "10.77.0.7", error)) << error;
    tun.close();
    EXPECT_FALSE(tun.isOpen());
    EXPECT_EQ(tun.name(), "orvixt0");
    EXPECT_EQ(tun.readWaitEvent(), -1);
    EXPECT_EQ(tun.ifIndex(), 0u);
    // The interface goes with its last user, taking address and routes.
    EXPECT_FALSE(interfaceExists("orvixt0"));
    EXPECT_EQ(ipJson({"route", "show", "198.51.100.0/24"}), "[]\n");
    tun.close();  // twice is harmless
}

TEST(TunDevice, CarriesPacketsBetweenTheKernelAndTheSession) {
    ORVIX_ENTER_NETNS(ns);
    TunDevice tun;
    std::string error;
    ASSERT_TRUE(tun.open("orvixt1", error)) << error;
    ASSERT_TRUE(tun.configure("10.77.0.1", 24, 0, "", error, nullptr)) << error;

    // Kernel to adapter: a datagram for an address in the adapter's network
    // is routed into it and read from the session, byte for byte.
    const int out = udpSocket();
    ASSERT_GE(out, 0);
    const sockaddr_in peer = address(kPeer, 4000);
    const std::string big(1472, 'x');  // a 1500-byte IP packet
    ASSERT_EQ(::sendto(out, big.data(), big.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
                       sizeof peer),
              static_cast<ssize_t>(big.size()));
    std::string payload;
    Bytes packet;
    ASSERT_TRUE(readUdpTo(tun, kPeer, 4000, payload, packet));
    EXPECT_EQ(payload, big);
    EXPECT_EQ(packet.size(), 1500u);
    // A smaller packet after it leaves exactly its own bytes in the vector.
    const std::string small(72, 'y');
    ::sendto(out, small.data(), small.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
             sizeof peer);
    ASSERT_TRUE(readUdpTo(tun, kPeer, 4000, payload, packet));
    EXPECT_EQ(packet.size(), 100u);
    EXPECT_EQ(payload, small);
    ::close(out);

    // Adapter to kernel: a packet written into the session reaches a socket
    // bound to the adapter's address.
    const int in = udpSocket();
    ASSERT_GE(in, 0);
    const sockaddr_in own = address(kOwn, 4001);
    ASSERT_EQ(::bind(in, reinterpret_cast<const sockaddr*>(&own), sizeof own), 0);
    timeval tv{3, 0};
    ::setsockopt(in, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const Bytes sent = testing::udpPacket(kPeer, kOwn, 5555, 4001, "from the overlay");
    ASSERT_TRUE(tun.writePacket(sent.data(), sent.size()));
    char buf[128];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(in, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "from the overlay");
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), kPeer);
    EXPECT_EQ(ntohs(from.sin_port), 5555);
    ::close(in);
}

TEST(TunDevice, WritePacketRefusesLengthsNoIpPacketHas) {
    ORVIX_ENTER_NETNS(ns);
    TunDevice tun;
    std::string error;
    ASSERT_TRUE(tun.open("orvixt2", error)) << error;
    const Bytes huge(70000, 0x45);
    EXPECT_FALSE(tun.writePacket(huge.data(), 0));
    EXPECT_FALSE(tun.writePacket(huge.data(), 65536));
    EXPECT_FALSE(tun.writePacket(huge.data(), 70000));
    EXPECT_FALSE(tun.writePacket(huge.data(), 0x100000000ull + 20));  // 20 once cut to 32 bits
    EXPECT_FALSE(tun.writePacket(nullptr, 20));
    const Bytes ok = testing::udpPacket(kPeer, kOwn, 1, 2, "x");
    EXPECT_TRUE(tun.writePacket(ok.data(), ok.size()));
    tun.close();
    EXPECT_FALSE(tun.writePacket(ok.data(), ok.size()));
    Bytes packet{1, 2, 3};
    EXPECT_FALSE(tun.readPacket(packet));
    EXPECT_EQ(packet.size(), 3u);
}

TEST(TunDevice, AnEmptyNameOpensORVIXAndASecondOpenReplacesTheFirst) {
    ORVIX_ENTER_NETNS(ns);
    TunDevice tun;
    std::string error;
    ASSERT_TRUE(tun.open("", error)) << error;
    EXPECT_EQ(tun.name(), "ORVIX");
    EXPECT_TRUE(interfaceExists("ORVIX"));
    ASSERT_TRUE(tun.open("orvixt3", error)) << error;
    EXPECT_FALSE(interfaceExists("ORVIX"));
    EXPECT_TRUE(interfaceExists("orvixt3"));
    // Opening the same name again reopens it rather than failing as taken.
    ASSERT_TRUE(tun.open("orvixt3", error)) << error;
    EXPECT_TRUE(tun.isOpen());
}

TEST(TunDevice, AnExistingTunInterfaceIsOpenedNotCreated) {
    ORVIX_ENTER_NETNS(ns);
    ASSERT_EQ(runCaptured({"/usr/sbin/ip", "tuntap", "add", "dev", "orvixp0", "mode", "tun"}).code, 0);
    TunDevice tun;
    std::string error;
    // Creation demands a new interface, so success here is the open path.
    ASSERT_TRUE(tun.open("orvixp0", error)) << error;
    EXPECT_NE(tun.ifIndex(), 0u);
    tun.close();
    EXPECT_TRUE(interfaceExists("orvixp0"));  // persistent ones stay
}

TEST(TunDevice, AnInterfaceOfAnotherKindCannotBeTakenOver) {
    // A layer-2 tap of that name: the layer-3 adapter can neither open nor
    // create it.
    ORVIX_ENTER_NETNS(ns);
    ASSERT_EQ(runCaptured({"/usr/sbin/ip", "tuntap", "add", "dev", "orvixd0", "mode", "tap"}).code, 0);
    TunDevice tun;
    std::string error;
    EXPECT_FALSE(tun.open("orvixd0", error));
    EXPECT_EQ(error.rfind("cannot create the \"orvixd0\" adapter (administrator rights are "
                          "required, error ",
                          0),
              0u)
        << error;
    EXPECT_EQ(tun.name(), "orvixd0");
    EXPECT_FALSE(tun.isOpen());
    EXPECT_EQ(tun.readWaitEvent(), -1);
    Bytes packet;
    EXPECT_FALSE(tun.readPacket(packet));
    const Bytes p = testing::udpPacket(kPeer, kOwn, 1, 2, "x");
    EXPECT_FALSE(tun.writePacket(p.data(), p.size()));
}

// Names the kernel would refuse, or that would split a command line, never
// reach the library or a command.
TEST(TunDevice, RefusesNamesOutsideTheKernelsRulesBeforeAnyCommand) {
    std::vector<std::string> lines;
    setCommandLineRunnerForTests([&](const std::string& line, const std::atomic<bool>*) {
        lines.push_back(line);
        return 0;
    });
    for (const std::string name :
         {"a/b", "two words", "tab\tname", ".", "..", "sixteen-bytes-xx", "x\" y", "eth0:1",
          "new\nline"}) {
        TunDevice tun;
        std::string error;
        EXPECT_FALSE(tun.open(name, error)) << name;
        EXPECT_EQ(error.rfind("invalid adapter name \"" + name + "\"", 0), 0u) << error;
        EXPECT_EQ(tun.name(), name);
        tun.delDefaultRoute(false);
        tun.delDefaultRoute(true);
    }
    setCommandLineRunnerForTests({});
    EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace orvix
