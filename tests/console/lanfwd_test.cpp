// The gateway against recorded ip and iptables commands and a forwarding
// switch in a temporary file.
#include "console/lanfwd.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "console/command.h"
#include "tests/console/channel_test_support.h"
#include "tests/console/temp_dir.h"

namespace orvix::console::testing {
namespace {

// Drives a Gateway with fakes in place of the host: ip and iptables are functions that log their
// arguments and answer from tables, and the forwarding switch is a file in a temporary folder. A
// call to Apply looks up the interface of a destination through ip, then checks, adds or deletes
// rules through iptables. The gateway tests compare what it says it owns with the fake's rule set,
// the switch and the captured log. The last two tests use the real command runner and the host's
// own networks instead.
std::string joinArgs(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

// A firewall that keeps its rules in a set and an ip that answers from a
// table of probe addresses.
struct FakeSystem {
    // A probe missing here is unreachable; one mapped to an empty name has a route whose answer
    // carries no "dev" word.
    std::map<std::string, std::string> routes;  // probe -> interface
    // The operation is left out of the text, so -C, -A and -D of one rule meet on the same string.
    std::set<std::string> rules;                // "table chain words"
    std::vector<std::string> calls;
    bool failAdds = false;

    CommandFn ip() {
        // The function keeps a pointer to this object, which must stay in place for as long as the
        // function is used.
        return [this](const std::vector<std::string>& args) {
            calls.push_back("ip " + joinArgs(args));
            CommandResult r;
            auto it = routes.find(args.back());
            if (it == routes.end()) {
                r.output = "RTNETLINK answers: Network is unreachable\n";
                r.runError = "exit status 2";
            } else if (it->second.empty()) {
                r.ok = true;
                r.output = args.back() + " via 10.0.0.1 uid 0\n";
            } else {
                r.ok = true;
                r.output = args.back() + " via 10.0.0.1 dev " + it->second + " src 10.0.0.5 uid 0\n    cache\n";
            }
            return r;
        };
    }
    CommandFn iptables() {
        return [this](const std::vector<std::string>& args) {
            calls.push_back("iptables " + joinArgs(args));
            // -w -t TABLE OP CHAIN words...
            const std::string op = args[3];
            std::vector<std::string> rest(args.begin() + 4, args.end());
            const std::string rule = args[2] + " " + joinArgs(rest);
            CommandResult r;
            if (op == "-C") r.ok = rules.count(rule) > 0;
            // Adding a rule already in the set fails, because insert reports false for a
            // duplicate; a gateway that appends without checking would show up here.
            if (op == "-A" && !failAdds) r.ok = rules.insert(rule).second;
            if (op == "-D") r.ok = rules.erase(rule) > 0;
            if (!r.ok) r.runError = "exit status 1";
            return r;
        };
    }
};

class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The temporary stream closes at the end of the statement, so the value is on disk before
        // the test body runs.
        std::ofstream(dir.file("ip_forward")) << "0\n";
        sys.routes = {{"192.168.10.1", "eth1"}, {"192.168.11.1", "eth1"}, {"172.16.0.1", "eth2"},
                      {"10.9.9.9", ""}};
    }
    std::string forwardSwitch() {
        std::ifstream in(dir.file("ip_forward"));
        std::string s;
        std::getline(in, s);
        return s;
    }
    LogCapture log;
    TempDir dir;
    FakeSystem sys;
    // Declared last because it takes its functions from sys and its path from dir; it is also
    // destroyed before them. It is built before SetUp writes the switch file.
    Gateway gw{"orvix0", sys.ip(), sys.iptables(), dir.file("ip_forward")};
};

TEST_F(GatewayTest, TwoLansOnOneInterfaceMakeThreeRulesEach) {
    gw.Apply("10.77.0.0/24", {{"192.168.10.0/24", "192.168.10.1"}, {"192.168.11.0/24", "192.168.11.1"}});
    const std::vector<Spec> owned = gw.owned();
    // Three rules per destination, kept together: outbound, replies, source NAT. The second
    // destination therefore starts at index 3.
    ASSERT_EQ(owned.size(), 6u);
    EXPECT_EQ(owned[0].key(), "filter/FORWARD -i orvix0 -o eth1 -d 192.168.10.0/24 -j ACCEPT");
    EXPECT_EQ(owned[1].key(),
              "filter/FORWARD -i eth1 -o orvix0 -s 192.168.10.0/24 -m conntrack --ctstate RELATED,ESTABLISHED "
              "-j ACCEPT");
    EXPECT_EQ(owned[2].key(), "nat/POSTROUTING -s 10.77.0.0/24 -d 192.168.10.0/24 -o eth1 -j MASQUERADE");
    EXPECT_EQ(owned[3].key(), "filter/FORWARD -i orvix0 -o eth1 -d 192.168.11.0/24 -j ACCEPT");
    EXPECT_EQ(sys.rules.size(), 6u);
    EXPECT_EQ(forwardSwitch(), "1");
    EXPECT_EQ(sys.calls[0], "ip -4 route get fibmatch 192.168.10.1");
}

TEST_F(GatewayTest, ExistingRuleIsAdoptedAndClearRemovesIt) {
    // Written in the fake's form, with a space between table and chain where key() has a slash.
    sys.rules.insert("filter FORWARD -i orvix0 -o eth2 -d 172.16.0.0/16 -j ACCEPT");
    gw.Apply("10.77.0.0/24", {{"172.16.0.0/16", "172.16.0.1"}});
    int adds = 0;
    for (const std::string& c : sys.calls) adds += c.find(" -A FORWARD -i orvix0 -o eth2 -d") != std::string::npos;
    EXPECT_EQ(adds, 0);
    // One rule found in place and two added: the found one counts as owned, which is why Clear
    // takes it away too.
    EXPECT_EQ(gw.owned().size(), 3u);
    gw.Clear();
    EXPECT_TRUE(gw.owned().empty());
    EXPECT_TRUE(sys.rules.empty());
}

TEST_F(GatewayTest, RulesNoLongerWantedAreRemoved) {
    gw.Apply("10.77.0.0/24", {{"192.168.10.0/24", "192.168.10.1"}, {"172.16.0.0/16", "172.16.0.1"}});
    EXPECT_EQ(sys.rules.size(), 6u);
    gw.Apply("10.77.0.0/24", {{"172.16.0.0/16", "172.16.0.1"}});
    EXPECT_EQ(sys.rules.size(), 3u);
    // Both destinations had three rules; the eth1 ones must be those that went.
    for (const Spec& s : gw.owned()) EXPECT_NE(s.key().find("eth2"), std::string::npos);
    gw.Apply("10.77.0.0/24", {});
    EXPECT_TRUE(sys.rules.empty());
    EXPECT_EQ(forwardSwitch(), "0");  // nothing forwarded any more: as it was
}

// The switch is the host's: the gateway turns it on while it forwards and
// leaves it afterwards as it found it, on or off.
TEST_F(GatewayTest, ForwardingGoesBackToWhatItWasOnStop) {
    // One gateway serves both rounds, so it has to note the switch afresh after a Clear.
    for (const char* before : {"0", "1"}) {
        std::ofstream(dir.file("ip_forward")) << before << "\n";
        gw.Apply("10.77.0.0/24", {{"192.168.10.0/24", "192.168.10.1"}});
        EXPECT_EQ(forwardSwitch(), "1") << before;
        // The switch is already "1" by the gateway's own hand here. Noting it again at this point
        // would make Clear leave "1" in the round that began with "0".
        gw.Apply("10.77.0.0/24", {{"172.16.0.0/16", "172.16.0.1"}});
        EXPECT_EQ(forwardSwitch(), "1") << before;
        gw.Clear();
        EXPECT_EQ(forwardSwitch(), before);
        EXPECT_TRUE(sys.rules.empty()) << before;
    }
}

TEST_F(GatewayTest, DestinationThatIsNoNetworkIsRefused) {
    // The second entry has a good probe address, so the refusal rests on the destination text and
    // comes before any lookup.
    gw.Apply("10.77.0.0/24", {{"-j DROP", ""}, {"192.168.10.0/24 -j DROP", "192.168.10.1"}});
    EXPECT_TRUE(gw.owned().empty());
    EXPECT_TRUE(sys.calls.empty());
    EXPECT_EQ(log.countContaining("lan forwarding: destination is no IPv4 network"), 2);
}

TEST_F(GatewayTest, UnknownSubnetMeansNoSourceNat) {
    gw.Apply("", {{"192.168.10.0/24", "192.168.10.1"}});
    // Without a subnet there is no source for the MASQUERADE rule; the two FORWARD rules do not
    // need one.
    EXPECT_EQ(gw.owned().size(), 2u);
    EXPECT_EQ(log.countContaining("lan forwarding: overlay subnet unknown, no source NAT dest=192.168.10.0/24 lan=eth1"), 1);
}

TEST_F(GatewayTest, LanWithoutInterfaceIsSkippedWithItsReason) {
    gw.Apply("10.77.0.0/24", {{"10.1.0.0/16", "10.1.0.1"}, {"10.9.0.0/16", "10.9.9.9"}});
    EXPECT_TRUE(gw.owned().empty());
    EXPECT_EQ(forwardSwitch(), "0");  // nothing wanted: the switch stays
    EXPECT_EQ(log.countContaining("lan forwarding: no interface for the destination dest=10.1.0.0/16 "
                                  "err=\"ip route get 10.1.0.1: RTNETLINK answers: Network is unreachable\""),
              1);
    EXPECT_EQ(log.countContaining("ip route get 10.9.9.9: no device in"), 1);
}

TEST_F(GatewayTest, FailedAddsAreNotOwned) {
    sys.failAdds = true;
    gw.Apply("10.77.0.0/24", {{"192.168.10.0/24", "192.168.10.1"}});
    EXPECT_TRUE(gw.owned().empty());
    // A failed add does not stop the rest: all three rules are tried and logged.
    EXPECT_EQ(log.countContaining("⚠️ lan forwarding: add rule"), 3);
    EXPECT_EQ(log.countContaining(
                  "err=\"iptables -w -t filter -A FORWARD -i orvix0 -o eth1 -d 192.168.10.0/24 -j ACCEPT: exit status 1\""),
              1);
}

TEST(ConsoleCommand, RunsWithoutShellAndTakesTheOutput) {
    // The shell is named explicitly here to get both streams and a chosen exit status; standard
    // error lands in the same output, in the order written.
    CommandResult r = runCommand({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.runError, "exit status 3");
    EXPECT_EQ(r.output, "out\nerr\n");
    // A shell would split at the semicolon and substitute $(x); echo receives both as plain
    // arguments.
    r = runCommand({"echo", "a;b", "$(x)"});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.output, "a;b $(x)\n");
    r = runCommand({"no-such-program-orvssh"});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.runError.find("not found"), std::string::npos);
}

TEST(ConsoleLocalNets, LoopbackAndTheOverlayInterfaceAreLeftOut) {
    // The networks depend on the host, so the test checks properties that hold for any result.
    for (const LocalNet& n : LocalNets("orvix0")) {
        EXPECT_NE(n.Base >> 24, 127u);
        EXPECT_NE(n.Base, 0u);
        EXPECT_GE(n.Bits, 1);
        EXPECT_LE(n.Bits, 32);
    }
}

}  // namespace
}  // namespace orvix::console::testing
