// Tunnel mode's decisions on the engine state alone, without an adapter:
// what configuration is staged, which managed routes are wanted and which
// next hop serves an address, and how unknown addresses are asked for,
// held, missed and released.
#include <gtest/gtest.h>

#include <algorithm>

#include "overlay/engine/engine_impl.h"
#include "overlay/protocol/ids.h"

namespace orvix {
namespace {

// Addresses are plain numbers with the first octet in the top byte, so adding 1 gives the next
// address, which the tests below rely on. Text that does not parse fails the running test without
// ending it.
std::uint32_t ip(const char* text) {
    std::uint32_t value = 0;
    EXPECT_TRUE(parseIpv4(text, value)) << text;
    return value;
}

// The whole line has to be equal; a log line that merely contains the text does not count.
bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// ---- staged adapter configuration ----

struct Settings {
    // Order matters: the first entry becomes the adapter's address, yet a change further down the
    // list also counts as a change.
    std::vector<std::uint32_t> ips;
    std::string cidr;
    // 0 means no value was given, and configureTUN then stages 1280.
    std::uint16_t mtu;
    std::string dns;
};

// Sets only the four inputs that configureTUN compares. The applied and pending values stay as
// they are, so a second call models a newer configuration arriving over an applied one.
void give(Engine::Impl& impl, const Settings& s) {
    impl.assignedIPs = s.ips;
    impl.cidr = s.cidr;
    impl.mtu = s.mtu;
    impl.dns = s.dns;
}

// Applying marks the staged configuration as the adapter's, as a successful
// configure does.
void markApplied(Engine::Impl& impl) {
    // Copied from the staged values, not from the engine's current inputs, so the next comparison
    // is made against what was really staged, with the MTU already resolved.
    impl.appliedIPs = impl.pendingTun.ips;
    impl.appliedCIDR = impl.pendingTun.cidr;
    impl.appliedMTU = impl.pendingTun.mtu;
    impl.appliedDNS = impl.pendingTun.dns;
    // Clears the staged flag too. Without this, a later check that nothing is staged would still
    // see the first configuration.
    impl.pendingTun = {};
}

// Of the two addresses only the first is staged as the adapter's. MTU 0 turns into 1280, and the
// prefix 16 is taken from the network text.
TEST(TunnelConfiguration, StagesTheFirstAddressWithTheDefaultMtu) {
    Engine::Impl impl;
    give(impl, {{ip("10.77.0.2"), ip("10.77.0.9")}, "10.77.0.0/16", 0, ""});
    impl.configureTUN();
    ASSERT_TRUE(impl.pendingTun.staged);
    EXPECT_EQ(impl.pendingTun.address, "10.77.0.2");
    EXPECT_EQ(impl.pendingTun.cidr, "10.77.0.0/16");
    EXPECT_EQ(impl.pendingTun.prefix, 16);
    EXPECT_EQ(impl.pendingTun.mtu, 1280);
    EXPECT_EQ(impl.pendingTun.dns, "");
}

// One configuration that follows the applied one, and whether it has to be staged.
struct ChangeCase {
    const char* name;
    Settings next;
    bool staged;
};

class TunnelConfigurationChange : public ::testing::TestWithParam<ChangeCase> {};

// After one configuration is applied, only a change of the address list,
// the network, the effective MTU or the DNS text stages the whole of it again.
TEST_P(TunnelConfigurationChange, StagesOnlyWhatDiffersFromTheApplied) {
    Engine::Impl impl;
    give(impl, {{ip("10.77.0.2")}, "10.77.0.0/16", 1400, "10.77.0.53"});
    impl.configureTUN();
    markApplied(impl);
    // Replaces all four inputs at once; apart from "same", each case differs from the applied
    // configuration in exactly one of them.
    give(impl, GetParam().next);
    impl.configureTUN();
    EXPECT_EQ(impl.pendingTun.staged, GetParam().staged);
    // With nothing staged, pendingTun holds only the defaults left by markApplied, so its fields
    // are worth comparing only when staging is expected.
    if (GetParam().staged) {
        EXPECT_EQ(impl.pendingTun.address, uintToIp(GetParam().next.ips.front()));
        EXPECT_EQ(impl.pendingTun.dns, GetParam().next.dns);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, TunnelConfigurationChange,
    ::testing::Values(
        ChangeCase{"same", {{ip("10.77.0.2")}, "10.77.0.0/16", 1400, "10.77.0.53"}, false},
        ChangeCase{"dns_only", {{ip("10.77.0.2")}, "10.77.0.0/16", 1400, "10.77.0.54"}, true},
        ChangeCase{"mtu", {{ip("10.77.0.2")}, "10.77.0.0/16", 1300, "10.77.0.53"}, true},
        ChangeCase{"cidr", {{ip("10.77.0.2")}, "10.77.0.0/24", 1400, "10.77.0.53"}, true},
        ChangeCase{"second_address",
                   {{ip("10.77.0.2"), ip("10.77.0.3")}, "10.77.0.0/16", 1400, "10.77.0.53"},
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TunnelConfiguration, NothingIsStagedInDatagramModeOrWithoutAddressOrNetwork) {
    const Settings usable{{ip("10.77.0.2")}, "10.77.0.0/16", 1280, ""};
    for (int variant = 0; variant < 4; ++variant) {
        // A fresh engine for each variant, so that exactly one condition at a time keeps an
        // otherwise usable configuration from being staged.
        Engine::Impl impl;
        give(impl, usable);
        if (variant == 0) impl.dgramOnly = true;
        if (variant == 1) impl.assignedIPs.clear();
        if (variant == 2) impl.cidr.clear();
        // Variant 2 has no network at all; variant 3 has one whose prefix, 40, exceeds the 32 bits
        // of an IPv4 address.
        if (variant == 3) impl.cidr = "10.77.0.0/40";
        impl.configureTUN();
        EXPECT_FALSE(impl.pendingTun.staged) << "variant " << variant;
    }
}

TEST(TunnelConfiguration, FailureWhileRunningPutsTheEngineInError) {
    Engine::Impl impl;  // no adapter open: configure fails
    impl.state = "connected";
    give(impl, {{ip("10.77.0.2")}, "10.77.0.0/16", 1280, ""});
    impl.configureTUN();
    impl.applyPendingTunConfig();
    // The staged configuration is used up even when applying it fails; a retry has to come from
    // another configureTUN call.
    EXPECT_FALSE(impl.pendingTun.staged);
    EXPECT_EQ(impl.state, "error");
    EXPECT_EQ(impl.lastError, "tunnel is not open");
    // The applied list is left empty on failure. That is what makes the next configureTUN see a
    // difference and stage the same values again.
    EXPECT_TRUE(impl.appliedIPs.empty());
    // The next update stages the same configuration again: the retry.
    impl.configureTUN();
    EXPECT_TRUE(impl.pendingTun.staged);
}

TEST(TunnelConfiguration, FailureDuringStopChangesNothing) {
    Engine::Impl impl;
    impl.state = "connected";
    // The same failure as in the test before, but with the stop flag raised: state, last error and
    // log all stay untouched.
    impl.stopFlag = true;
    give(impl, {{ip("10.77.0.2")}, "10.77.0.0/16", 1280, ""});
    impl.configureTUN();
    impl.applyPendingTunConfig();
    EXPECT_EQ(impl.state, "connected");
    EXPECT_TRUE(impl.lastError.empty());
    EXPECT_TRUE(impl.drainLog().empty());
}

// ---- managed routes ----

struct RouteCase {
    const char* name;
    // Destination text as received, followed by the next hop as a number.
    ManagedRoute route;
    std::string dest;  // the wanted route's dest; empty when none is wanted
    std::string line;  // the log line; empty when none
};

class ManagedRouteList : public ::testing::TestWithParam<RouteCase> {};

TEST_P(ManagedRouteList, BuildsOneWantedRoutePerUsableEntry) {
    Engine::Impl impl;
    // This device's own address; the "own_next_hop" case names it as its next hop.
    impl.assignedIPs = {ip("10.77.0.2")};
    impl.applyRoutes({GetParam().route});
    // The flag is raised even when the entry yields no wanted route, since installed routes may
    // still have to go.
    EXPECT_TRUE(impl.routesDirty);
    if (GetParam().dest.empty()) {
        EXPECT_TRUE(impl.routes.empty());
    } else {
        ASSERT_EQ(impl.routes.size(), 1u);
        EXPECT_EQ(impl.routes[0].dest, GetParam().dest);
        EXPECT_EQ(impl.routes[0].viaIP, GetParam().route.Via);
        EXPECT_EQ(impl.routes[0].via, uintToIp(GetParam().route.Via));
    }
    const auto lines = impl.drainLog();
    if (GetParam().line.empty())
        EXPECT_TRUE(lines.empty());
    else
        EXPECT_TRUE(hasLine(lines, GetParam().line)) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Routes, ManagedRouteList,
    ::testing::Values(
        RouteCase{"host_bits_cleared", {"10.1.2.3/16", ip("10.9.0.2")}, "10.1.0.0/16", ""},
        RouteCase{"default_route", {"0.0.0.0/0", ip("10.77.0.7")}, "0.0.0.0/0", ""},
        RouteCase{"own_next_hop", {"10.1.0.0/16", ip("10.77.0.2")}, "", ""},
        RouteCase{"next_hop_zero",
                  {"10.1.0.0/16", 0},
                  "",
                  "managed route ignored (unparseable): 10.1.0.0/16"},
        RouteCase{"prefix_too_long",
                  {"10.0.0.0/33", ip("10.9.0.2")},
                  "",
                  "managed route ignored (unparseable): 10.0.0.0/33"},
        RouteCase{"no_prefix",
                  {"10.0.0.0", ip("10.9.0.2")},
                  "",
                  "managed route ignored (unparseable): 10.0.0.0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ManagedRoutes, AnEmptyListEmptiesTheWantedRoutes) {
    Engine::Impl impl;
    impl.applyRoutes({{"10.1.0.0/16", ip("10.9.0.2")}});
    ASSERT_EQ(impl.routes.size(), 1u);
    // Lowered by hand, so that finding it raised below can only be the work of the second
    // applyRoutes.
    impl.routesDirty = false;
    impl.applyRoutes({});
    EXPECT_TRUE(impl.routes.empty());
    EXPECT_TRUE(impl.routesDirty);
}

TEST(ManagedRoutes, NextHopIsTheLongestMatchAndTheEarlierOfEqualOnes) {
    Engine::Impl impl;
    impl.applyRoutes({{"10.0.0.0/8", ip("10.77.0.10")},
                      {"10.1.0.0/16", ip("10.77.0.11")},
                      {"10.0.0.0/8", ip("10.77.0.12")}});
    struct Case {
        const char* address;
        const char* hop;
    };
    for (const Case& c : {Case{"10.1.2.3", "10.77.0.11"}, Case{"10.2.0.1", "10.77.0.10"},
                          Case{"11.0.0.1", "0.0.0.0"}})
        EXPECT_EQ(uintToIp(impl.routeNextHop(ip(c.address))), c.hop) << c.address;
    // Each call replaces the whole list. A prefix of length 0 still counts as a match, so the
    // default route serves an address that nothing else covers.
    impl.applyRoutes({{"0.0.0.0/0", ip("10.77.0.13")}});
    EXPECT_EQ(uintToIp(impl.routeNextHop(ip("8.8.8.8"))), "10.77.0.13");
    impl.applyRoutes({});
    EXPECT_EQ(impl.routeNextHop(ip("10.1.2.3")), 0u);
}

TEST(ManagedRoutes, NothingIsReconciledWithoutAnAdapter) {
    Engine::Impl impl;
    impl.applyRoutes({{"10.1.0.0/16", ip("10.9.0.2")}});
    impl.applyManagedRoutes();
    // The flag stays raised, so the wanted routes still count as not yet reconciled, and none is
    // recorded as installed.
    EXPECT_TRUE(impl.routesDirty);
    EXPECT_TRUE(impl.appliedRoutes.empty());
}

// ---- resolve and held packets ----

class ResolveWaiters : public ::testing::Test {
protected:
    // resolveLookup neither asks nor holds anything until this is set; the first test below lowers
    // it again to show that.
    void SetUp() override { impl.haveGen = true; }

    // A 20-byte IPv4 header (0x45: version 4, five 32-bit words) plus 8 bytes, with the
    // destination at bytes 16 to 19, highest byte first.
    Bytes packetTo(const char* text) {
        Bytes p(28, 0);
        p[0] = 0x45;
        const std::uint32_t d = ip(text);
        for (int i = 0; i < 4; ++i) p[16 + i] = static_cast<std::uint8_t>(d >> (24 - 8 * i));
        // Makes successive packets differ in their last byte, so a test can tell which of two
        // packets to one address is being held.
        p[27] = static_cast<std::uint8_t>(serial++);
        return p;
    }
    // Moves every remembered time of the address into the past.
    void age(const char* text, SteadyTime by) {
        const std::uint32_t a = ip(text);
        // Looked up with find, because indexing would create the entry and spoil the tests' checks
        // for absence.
        if (auto it = impl.resolveAt.find(a); it != impl.resolveAt.end()) it->second -= by;
        if (auto it = impl.resolveMiss.find(a); it != impl.resolveMiss.end()) it->second -= by;
        if (auto it = impl.resolveWait.find(a); it != impl.resolveWait.end()) it->second.at -= by;
    }

    Engine::Impl impl;
    int serial = 0;
};

TEST_F(ResolveWaiters, NothingIsAskedOrHeldBeforeTheCoordinatorResolves) {
    impl.haveGen = false;
    impl.resolveLookup(ip("10.77.0.9"), packetTo("10.77.0.9"));
    EXPECT_TRUE(impl.resolveAt.empty());
    EXPECT_TRUE(impl.resolveWait.empty());
}

TEST_F(ResolveWaiters, OneRequestPerSecondAndTheFirstPacketHeldUntilStale) {
    const std::uint32_t a = ip("10.77.0.9");
    const Bytes first = packetTo("10.77.0.9");
    impl.resolveLookup(a, first);
    const SteadyTime askedAt = impl.resolveAt.at(a);
    // Within the same second the second packet neither renews the request nor displaces the one
    // already held.
    impl.resolveLookup(a, packetTo("10.77.0.9"));
    EXPECT_EQ(impl.resolveAt.at(a), askedAt);  // no second request within 1 s
    EXPECT_EQ(impl.resolveWait.at(a).data, first);
    EXPECT_EQ(impl.resolveWait.at(a).typ, TypeData);

    // Four seconds are past both the one-second request pace and the time a packet may be held.
    age("10.77.0.9", 4 * kSecond);
    const Bytes late = packetTo("10.77.0.9");
    impl.resolveLookup(a, late);
    // Ageing left the entry at exactly askedAt minus 4 s, so any greater value means that the
    // lookup wrote a new time.
    EXPECT_GT(impl.resolveAt.at(a), askedAt - 4 * kSecond);  // asked again
    EXPECT_EQ(impl.resolveWait.at(a).data, late);             // and the stale packet replaced
}

TEST_F(ResolveWaiters, At128WaitingAddressesANewOneIsAskedForButNotHeld) {
    for (int i = 0; i < 128; ++i) {
        // The key is the address passed in, not the packet's destination, so 128 distinct waiters
        // arise although all the packets carry 10.77.1.0.
        const std::uint32_t a = ip("10.77.1.0") + static_cast<std::uint32_t>(i);
        impl.resolveLookup(a, packetTo("10.77.1.0"));
    }
    ASSERT_EQ(impl.resolveWait.size(), 128u);
    const std::uint32_t extra = ip("10.77.2.1");
    impl.resolveLookup(extra, packetTo("10.77.2.1"));
    EXPECT_EQ(impl.resolveWait.size(), 128u);
    EXPECT_EQ(impl.resolveWait.count(extra), 0u);
    EXPECT_EQ(impl.resolveAt.count(extra), 1u);
}

TEST_F(ResolveWaiters, AnAnswerWithoutOwnerMakesAMissForThirtySeconds) {
    const std::uint32_t a = ip("10.77.0.9");
    impl.resolveLookup(a, packetTo("10.77.0.9"));
    // ipIndex has no entry for the address, so the answer counts as "no owner": the held packet is
    // dropped and the time of the miss is remembered.
    impl.releaseWaiters(ResolveByIP, a);
    EXPECT_TRUE(impl.resolveWait.empty());
    ASSERT_EQ(impl.resolveMiss.count(a), 1u);

    age("10.77.0.9", 2 * kSecond);  // past the request pace, inside the miss
    // Read after ageing, as the stored time has just been moved. With the request pace already
    // over, only the miss can explain why it stays unchanged.
    const SteadyTime askedAt = impl.resolveAt.at(a);
    impl.resolveLookup(a, packetTo("10.77.0.9"));
    EXPECT_TRUE(impl.resolveWait.empty());
    EXPECT_EQ(impl.resolveAt.at(a), askedAt);

    // Together with the 2 s above, the miss is now 31 s old, just over its thirty seconds.
    age("10.77.0.9", 29 * kSecond);  // the miss has expired
    impl.resolveLookup(a, packetTo("10.77.0.9"));
    EXPECT_EQ(impl.resolveWait.count(a), 1u);
}

TEST_F(ResolveWaiters, AnOwnerReleasesTheHeldPacketAndForgetsTheMiss) {
    const std::uint32_t a = ip("10.77.0.9");
    impl.resolveMiss[a] = 1;  // an old, expired miss
    impl.resolveLookup(a, packetTo("10.77.0.9"));
    // The owner has to be in the index before the release, because releaseWaiters is told only the
    // address; otherwise this would end as a miss, as in the test above.
    impl.ipIndex[a] = 0x02aabbccddeeULL;
    impl.releaseWaiters(ResolveByIP, a);
    EXPECT_TRUE(impl.resolveWait.empty());
    EXPECT_EQ(impl.resolveMiss.count(a), 0u);
}

TEST_F(ResolveWaiters, AnAnswerAboutAnotherAddressDropsOnlyStalePackets) {
    const std::uint32_t fresh = ip("10.77.0.8");
    const std::uint32_t stale = ip("10.77.0.9");
    impl.resolveLookup(fresh, packetTo("10.77.0.8"));
    impl.resolveLookup(stale, packetTo("10.77.0.9"));
    age("10.77.0.9", 4 * kSecond);
    // Nobody waits for 10.77.0.7. The answer only gives occasion to drop the packet aged 4 s, and
    // dropping for age records no miss, since nothing was learned about that address.
    impl.releaseWaiters(ResolveByIP, ip("10.77.0.7"));
    EXPECT_EQ(impl.resolveWait.count(fresh), 1u);
    EXPECT_EQ(impl.resolveWait.count(stale), 0u);
    EXPECT_TRUE(impl.resolveMiss.empty());
}

TEST_F(ResolveWaiters, ARegistrationReplyTurnsEveryUnownedWaiterIntoAMiss) {
    const std::uint32_t owned = ip("10.77.0.8");
    const std::uint32_t unowned = ip("10.77.0.9");
    impl.resolveLookup(owned, packetTo("10.77.0.8"));
    impl.resolveLookup(unowned, packetTo("10.77.0.9"));
    // Entered after both lookups, so both addresses are waiting when the reply is handled. Both
    // packets leave the table, but only the unowned address is remembered as missed.
    impl.ipIndex[owned] = 0x02aabbccddeeULL;
    impl.releaseAllWaiters();
    EXPECT_TRUE(impl.resolveWait.empty());
    EXPECT_EQ(impl.resolveMiss.count(unowned), 1u);
    EXPECT_EQ(impl.resolveMiss.count(owned), 0u);
}

TEST_F(ResolveWaiters, ExpiredRequestAndMissTimesAreSweptOnceTheTablesGrowLarge) {
    // A scan of a wide overlay: thousands of addresses asked for and missed.
    for (std::uint32_t i = 0; i < 5000; ++i) {
        impl.resolveAt[ip("10.0.0.0") + i] = 1;
        impl.resolveMiss[ip("10.0.0.0") + i] = 1;
    }
    const std::uint32_t a = ip("10.77.0.9");
    impl.resolveLookup(a, packetTo("10.77.0.9"));
    impl.releaseWaiters(ResolveByIP, a);
    EXPECT_EQ(impl.resolveAt.size(), 1u);
    EXPECT_EQ(impl.resolveMiss.size(), 1u);
    EXPECT_EQ(impl.resolveMiss.count(a), 1u);
}

TEST(AddressIndex, MapsEveryListedAddressToItsPeer) {
    Engine::Impl impl;
    for (std::uint64_t mac : {0x02000000000aULL, 0x02000000000bULL}) {
        auto p = std::make_unique<Engine::Impl::Peer>();
        p->MAC = mac;
        p->IPs = {ip("10.77.0.0") + static_cast<std::uint32_t>(mac & 0xff),
                  ip("10.77.1.0") + static_cast<std::uint32_t>(mac & 0xff)};
        impl.peers[mac] = std::move(p);
    }
    impl.ipIndex[ip("10.77.9.9")] = 0x020000000009ULL;  // gone with the rebuild
    impl.rebuildIPIndex();
    // Two peers with two addresses each; a fifth entry would mean that the rebuild added to the
    // old index instead of replacing it.
    EXPECT_EQ(impl.ipIndex.size(), 4u);
    EXPECT_EQ(impl.ipIndex.at(ip("10.77.0.10")), 0x02000000000aULL);
    EXPECT_EQ(impl.ipIndex.at(ip("10.77.1.11")), 0x02000000000bULL);
}

// ---- sources a peer may use ----

TEST(PeerSources, APeerSpeaksOnlyForItsOwnAddressesUnknownOnesAndItsRoutes) {
    constexpr std::uint64_t sender = 0x02000000000aULL;
    constexpr std::uint64_t other = 0x02000000000bULL;
    Engine::Impl impl;
    impl.ov = (std::uint64_t(ip("10.77.0.0")) << 32) | maskForPrefix(16);
    impl.assignedIPs = {ip("10.77.0.2"), ip("10.77.0.3")};
    impl.ipIndex[ip("10.77.0.10")] = sender;
    impl.ipIndex[ip("10.77.0.11")] = other;
    impl.applyRoutes({{"192.168.50.0/24", ip("10.77.0.10")}, {"192.168.60.0/24", ip("10.77.0.11")}});
    struct Case {
        const char* source;
        bool allowed;
    };
    for (const Case& c : {Case{"10.77.0.10", true},      // its own
                          Case{"10.77.0.11", false},     // another member's
                          Case{"10.77.0.99", true},      // in the overlay, nobody's yet
                          Case{"10.77.0.3", false},      // this device's own
                          Case{"192.168.50.7", true},    // behind its managed route
                          Case{"192.168.60.7", false},   // behind another member's route
                          Case{"172.16.0.1", false}})    // anywhere else
        EXPECT_EQ(impl.mayUseSource(sender, ip(c.source)), c.allowed) << c.source;
}

}  // namespace
}  // namespace orvix
