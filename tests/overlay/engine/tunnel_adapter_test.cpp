// Tunnel mode's work on a real adapter, one engine state at a time, inside
// a network namespace of its own: which packets read from the adapter are
// carried, asked for or dropped, how managed routes are reconciled on the
// adapter, and what a configuration records once applied.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "overlay/engine/engine_impl.h"
#include "overlay/protocol/ids.h"
#include "tests/overlay/client/netns_scope.h"

namespace orvix {
namespace {

constexpr const char* kAdapter = "orvixT";

std::uint32_t ip(const char* text) {
    std::uint32_t value = 0;
    EXPECT_TRUE(parseIpv4(text, value)) << text;
    return value;
}

void putU32(Bytes& p, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// An IPv4 packet of the given length (header 20 bytes, UDP when long enough).
Bytes ipv4To(const char* destination, std::size_t length = 48, std::uint16_t sourcePort = 4000) {
    Bytes p(length, 0);
    if (length < 20) {
        p[0] = 0x45;
        return p;
    }
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(length >> 8);
    p[3] = static_cast<std::uint8_t>(length);
    p[8] = 64;
    p[9] = 17;
    putU32(p, 12, ip("10.77.0.2"));
    putU32(p, 16, ip(destination));
    if (length >= 28) {
        p[20] = static_cast<std::uint8_t>(sourcePort >> 8);
        p[21] = static_cast<std::uint8_t>(sourcePort);
        p[22] = 0x13;
        p[23] = 0x88;
    }
    return p;
}

// Hands raw bytes to the adapter's transmit side, as if the system had
// routed them there, so that the engine reads exactly these bytes.
class AdapterInjector {
public:
    AdapterInjector() {
        fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        index_ = ::if_nametoindex(kAdapter);
    }
    ~AdapterInjector() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0 && index_ != 0; }
    bool send(const Bytes& packet) {
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_protocol = htons(ETH_P_IP);
        to.sll_ifindex = static_cast<int>(index_);
        return ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                        sizeof to) == static_cast<ssize_t>(packet.size());
    }

private:
    int fd_ = -1;
    unsigned index_ = 0;
};

class TunnelAdapter : public ::testing::Test {
protected:
    // Opens the adapter in the engine state and gives it an overlay address.
    bool openAdapter(::orvix::testing::NetnsScope& scope) {
        std::string error;
        if (!impl.tun.open(kAdapter, error)) {
            ADD_FAILURE() << error;
            return false;
        }
        impl.tunnelMode = true;
        impl.haveGen = true;
        impl.assignedIPs = {ip("10.77.0.2")};
        impl.cidr = "10.77.0.0/16";
        impl.ov = (std::uint64_t(ip("10.77.0.0")) << 32) | maskForPrefix(16);
        impl.configureTUN();
        impl.applyPendingTunConfig();
        const auto link = ::orvix::testing::ipJson({"-4", "addr", "show", "dev", kAdapter});
        if (link.find("10.77.0.2") == std::string::npos) {
            ADD_FAILURE() << "adapter not configured in " << scope.name() << ": " << link;
            return false;
        }
        return true;
    }

    // Injects the packets, then one marker packet, and drains the adapter
    // until the marker has been read.
    void carry(AdapterInjector& injector, const std::vector<Bytes>& packets) {
        for (const Bytes& p : packets) EXPECT_TRUE(injector.send(p));
        const Bytes marker = ipv4To("10.77.255.254");
        ASSERT_TRUE(injector.send(marker));
        const std::uint32_t markerAddress = ip("10.77.255.254");
        for (int tries = 0; tries < 100 && impl.resolveAt.count(markerAddress) == 0; ++tries) {
            pollfd pfd{impl.tun.readWaitEvent(), POLLIN, 0};
            ::poll(&pfd, 1, 20);
            std::lock_guard<std::recursive_mutex> lock(impl.mu);
            impl.drainTun();
        }
        ASSERT_EQ(impl.resolveAt.count(markerAddress), 1u) << "the marker never arrived";
        impl.resolveAt.erase(markerAddress);
        impl.resolveWait.erase(markerAddress);
    }

    Engine::Impl impl;
};

TEST_F(TunnelAdapter, MalformedForeignAndOwnPacketsAreDroppedWithoutARequest) {
    ORVIX_ENTER_NETNS(scope);
    ASSERT_TRUE(openAdapter(scope));
    AdapterInjector injector;
    ASSERT_TRUE(injector.ok());
    impl.tunOwnPort = 41000;

    Bytes shortPacket = ipv4To("10.77.0.9", 19);
    Bytes ipv6 = ipv4To("10.77.0.9");
    ipv6[0] = 0x60;
    Bytes shortHeader = ipv4To("10.77.0.9");
    shortHeader[0] = 0x44;  // header length 16
    Bytes longHeader = ipv4To("10.77.0.9", 24);
    longHeader[0] = 0x47;   // header length 28 in a 24-byte packet
    carry(injector, {shortPacket, ipv6, shortHeader, longHeader, ipv4To("0.0.0.0"),
                     ipv4To("10.77.0.2"), ipv4To("172.16.0.1"),
                     ipv4To("10.77.0.9", 48, impl.tunOwnPort)});
    EXPECT_TRUE(impl.resolveAt.empty());
    EXPECT_TRUE(impl.resolveWait.empty());
    EXPECT_EQ(impl.pktsOut, 0u);
}

TEST_F(TunnelAdapter, OwnedRoutedAndUnknownDestinationsTakeTheirWays) {
    ORVIX_ENTER_NETNS(scope);
    ASSERT_TRUE(openAdapter(scope));
    AdapterInjector injector;
    ASSERT_TRUE(injector.ok());
    impl.assignedIPs.push_back(ip("10.77.0.3"));  // a second own address
    impl.ipIndex[ip("10.77.0.10")] = 0x02000000000aULL;
    impl.applyRoutes({{"172.16.0.0/12", ip("10.77.0.10")}, {"172.17.0.0/16", ip("10.77.0.11")}});

    const Bytes owned = ipv4To("10.77.0.10", 60);
    carry(injector, {owned, ipv4To("172.20.0.1"), ipv4To("172.17.2.3"), ipv4To("10.77.0.3"),
                     ipv4To("10.77.0.9")});
    // Straight to an owner, also through the route whose next hop it owns.
    EXPECT_EQ(impl.pktsOut, 2u);
    EXPECT_EQ(impl.bytesOut, 60u + 48u);
    // The unowned next hop is asked for and holds the routed packet.
    EXPECT_EQ(impl.resolveAt.count(ip("10.77.0.11")), 1u);
    EXPECT_EQ(impl.resolveAt.count(ip("172.17.2.3")), 0u);
    ASSERT_EQ(impl.resolveWait.count(ip("10.77.0.11")), 1u);
    EXPECT_EQ(impl.resolveWait.at(ip("10.77.0.11")).data, ipv4To("172.17.2.3"));
    // A second own address is an address like any other.
    EXPECT_EQ(impl.resolveAt.count(ip("10.77.0.3")), 1u);
    EXPECT_EQ(impl.resolveAt.count(ip("10.77.0.9")), 1u);
}

std::string adapterRoutes() { return ::orvix::testing::ipJson({"-4", "route", "show", "dev", kAdapter}); }

TEST_F(TunnelAdapter, RoutesFollowTheWantedListAndLeaveAtTheEnd) {
    ORVIX_ENTER_NETNS(scope);
    ASSERT_TRUE(openAdapter(scope));
    impl.applyRoutes({{"10.1.0.0/16", ip("10.77.0.20")}, {"10.2.0.0/16", ip("10.77.0.21")}});
    impl.applyManagedRoutes();
    EXPECT_FALSE(impl.routesDirty);
    ASSERT_EQ(impl.appliedRoutes.size(), 2u);
    EXPECT_NE(adapterRoutes().find("10.1.0.0"), std::string::npos);
    EXPECT_NE(adapterRoutes().find("10.2.0.0"), std::string::npos);

    // Unchanged: nothing runs. Changed: the dropped route goes, the new comes.
    impl.applyManagedRoutes();
    impl.applyRoutes({{"10.2.0.0/16", ip("10.77.0.21")}, {"10.3.0.0/16", ip("10.77.0.22")}});
    impl.applyManagedRoutes();
    std::string now = adapterRoutes();
    EXPECT_EQ(now.find("10.1.0.0"), std::string::npos) << now;
    EXPECT_NE(now.find("10.2.0.0"), std::string::npos) << now;
    EXPECT_NE(now.find("10.3.0.0"), std::string::npos) << now;

    // A reply without routes empties them; the next pass deletes them all.
    impl.applyRoutes({});
    impl.applyManagedRoutes();
    now = adapterRoutes();
    EXPECT_EQ(now.find("10.2.0.0"), std::string::npos) << now;
    EXPECT_TRUE(impl.appliedRoutes.empty());

    impl.applyRoutes({{"10.4.0.0/16", ip("10.77.0.23")}});
    impl.applyManagedRoutes();
    ASSERT_NE(adapterRoutes().find("10.4.0.0"), std::string::npos);
    impl.removeManagedRoutes();
    EXPECT_EQ(adapterRoutes().find("10.4.0.0"), std::string::npos);
    EXPECT_TRUE(impl.appliedRoutes.empty());
    EXPECT_FALSE(impl.routesDirty);
    EXPECT_EQ(impl.routes.size(), 1u);  // the wanted list stays
}

TEST_F(TunnelAdapter, AFailedRouteStaysOutOfTheInstalledOnes) {
    ORVIX_ENTER_NETNS(scope);
    ASSERT_TRUE(openAdapter(scope));
    // A next hop outside every attached network cannot be reached.
    impl.applyRoutes({{"10.5.0.0/16", ip("192.0.2.1")}, {"10.6.0.0/16", ip("10.77.0.20")}});
    impl.drainLog();
    impl.applyManagedRoutes();
    ASSERT_EQ(impl.appliedRoutes.size(), 1u);
    EXPECT_EQ(impl.appliedRoutes[0].dest, "10.6.0.0/16");
    const auto lines = impl.drainLog();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("add managed route: route add 10.5.0.0/16 via 192.0.2.1 failed", 0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1], "managed route installed: 10.6.0.0/16 via 10.77.0.20");
}

TEST_F(TunnelAdapter, AnAppliedConfigurationRecordsTheListItWasStagedWith) {
    ORVIX_ENTER_NETNS(scope);
    ASSERT_TRUE(openAdapter(scope));
    impl.assignedIPs = {ip("10.77.0.5")};
    impl.configureTUN();
    // A newer list arrives before the staged configuration is applied.
    impl.assignedIPs = {ip("10.77.0.6")};
    impl.applyPendingTunConfig();
    EXPECT_EQ(impl.appliedIPs, std::vector<std::uint32_t>{ip("10.77.0.5")});
    // So the newer list still differs and reaches the adapter in its turn.
    impl.configureTUN();
    ASSERT_TRUE(impl.pendingTun.staged);
    impl.applyPendingTunConfig();
    const auto link = ::orvix::testing::ipJson({"-4", "addr", "show", "dev", kAdapter});
    EXPECT_NE(link.find("10.77.0.6"), std::string::npos) << link;
    EXPECT_EQ(impl.appliedIPs, std::vector<std::uint32_t>{ip("10.77.0.6")});
}

}  // namespace
}  // namespace orvix
