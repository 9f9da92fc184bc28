// The gateway with the system's ip and iptables in a network namespace of
// its own: an uplink that holds the default route and a LAN on another
// interface, as on a console that hosts a LAN for the overlay. Without
// namespaces these tests fail: they are the only check of the real rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "console/engine.h"
#include "console/lanfwd.h"
#include "overlay/protocol/ids.h"
#include "tests/overlay/engine/netns_topology.h"

namespace orvix::console::testing {
namespace {

using ::orvix::test::EnterNetns;
using ::orvix::test::Netns;
using ::orvix::testing::runCaptured;

constexpr const char* kTun = "orvix0";
constexpr const char* kLanDest = "192.168.77.0/24";

// The namespace's interfaces: the overlay adapter's stand-in, an uplink
// with the default route, and the LAN.
bool buildHost(const Netns& ns) {
    // Each interface is one end of a veth pair whose other end stays in
    // the namespace, unaddressed, so that the links have carrier.
    const std::vector<std::pair<std::string, std::string>> links = {
        {kTun, "10.77.0.5/16"}, {"uplink", "10.250.0.2/24"}, {"lan0", "192.168.77.1/24"}};
    for (const auto& [name, address] : links) {
        const std::string other = name + "-far";
        if (ns.ip({"link", "add", name, "type", "veth", "peer", "name", other}).code != 0 ||
            ns.ip({"addr", "add", address, "dev", name}).code != 0 ||
            ns.ip({"link", "set", name, "up"}).code != 0 || ns.ip({"link", "set", other, "up"}).code != 0)
            return false;
    }
    return ns.ip({"route", "add", "default", "via", "10.250.0.1"}).code == 0;
}

// The system's copy of a program of iptables; runCaptured takes no search path.
std::string sbin(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/"}) {
        const std::string path = dir + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return name;
}

// Every rule of every table, each after its table's name; chains and
// counters left out (the tables stay once made, empty or not).
std::string ruleset() {
    const auto run = runCaptured({sbin("iptables-save")});
    std::istringstream lines(run.out);
    std::string out, line, table;
    while (std::getline(lines, line)) {
        if (line.rfind('*', 0) == 0) table = line;
        if (line.rfind("-A ", 0) == 0) out += table + " " + line + "\n";
    }
    return out;
}

std::string forwarding() {
    std::ifstream in("/proc/sys/net/ipv4/ip_forward");
    std::string value;
    std::getline(in, value);
    return value;
}

class GatewayInNamespace : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        ASSERT_TRUE(ns.ok()) << "no network namespace: " << ::orvix::test::netnsUnavailableReason();
        ASSERT_TRUE(buildHost(ns));
    }
    Netns ns{"gw"};
};

// The LAN's rules name its network and its own interface, never the
// uplink; stop takes every rule away again and puts forwarding back.
TEST_P(GatewayInNamespace, RulesFollowTheLanAndStopLeavesTheHostAsItWas) {
    const std::string before = GetParam();
    ASSERT_TRUE(ns.setSysctl("ipv4/ip_forward", before));
    EnterNetns inside(ns);
    ASSERT_TRUE(inside.ok());
    // A rule of someone else's, which the gateway must leave alone.
    ASSERT_EQ(runCaptured({sbin("iptables"), "-w", "-A", "FORWARD", "-i", "uplink", "-o", "lan0", "-j", "DROP"}).code,
              0);
    const std::string rulesBefore = ruleset();
    ASSERT_NE(rulesBefore.find("-A FORWARD -i uplink -o lan0 -j DROP"), std::string::npos) << rulesBefore;

    std::uint32_t me = 0;
    ASSERT_TRUE(parseIpv4("10.77.0.5", me));
    Gateway gw(kTun);
    gw.Apply("10.77.0.0/16", hostedLans({{kLanDest, me}}, me));

    const std::vector<Spec> owned = gw.owned();
    ASSERT_EQ(owned.size(), 3u);
    for (const Spec& rule : owned) {
        // iptables itself must find each one as it was added.
        std::vector<std::string> check{sbin("iptables"), "-w", "-t", rule.table, "-C", rule.chain};
        check.insert(check.end(), rule.words.begin(), rule.words.end());
        EXPECT_EQ(runCaptured(check).code, 0) << rule.key();
        EXPECT_NE(rule.key().find("lan0"), std::string::npos) << rule.key();
        EXPECT_NE(rule.key().find(kLanDest), std::string::npos) << rule.key();
    }
    const std::string rules = ruleset();
    EXPECT_EQ(rules.find("-o uplink"), std::string::npos) << rules;
    EXPECT_NE(rules.find("-A FORWARD -d 192.168.77.0/24 -i orvix0 -o lan0 -j ACCEPT"), std::string::npos)
        << rules;
    EXPECT_NE(rules.find("-A POSTROUTING -s 10.77.0.0/16 -d 192.168.77.0/24 -o lan0 -j MASQUERADE"),
              std::string::npos)
        << rules;
    EXPECT_EQ(forwarding(), "1");

    gw.Clear();
    EXPECT_TRUE(gw.owned().empty());
    EXPECT_EQ(ruleset(), rulesBefore);
    EXPECT_EQ(forwarding(), before);
}

INSTANTIATE_TEST_SUITE_P(ForwardingBefore, GatewayInNamespace, ::testing::Values("0", "1"),
                         [](const auto& info) { return std::string("Was") + info.param; });

// The host's own networks leave out loopback and the overlay adapter, and
// find the uplink and the LAN.
TEST(LocalNetsInNamespace, FindTheLanAndTheUplinkOnly) {
    Netns ns("nets");
    ASSERT_TRUE(ns.ok()) << "no network namespace: " << ::orvix::test::netnsUnavailableReason();
    ASSERT_TRUE(buildHost(ns));
    EnterNetns inside(ns);
    ASSERT_TRUE(inside.ok());
    std::vector<std::string> nets;
    for (const LocalNet& n : LocalNets(kTun)) nets.push_back(uintToIp(n.Base) + "/" + std::to_string(n.Bits));
    std::sort(nets.begin(), nets.end());
    EXPECT_EQ(nets, (std::vector<std::string>{"10.250.0.0/24", "192.168.77.0/24"}));
}

}  // namespace
}  // namespace orvix::console::testing
