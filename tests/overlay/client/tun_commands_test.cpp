// The exact command lines of the adapter's configuration and routes, and how
// their exit codes are judged; the lines are caught before they run.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "overlay/client/system_command.h"
#include "overlay/client/tun.h"
#include "tests/overlay/client/netns_scope.h"

namespace orvix {
namespace {

// Records every command line and answers each with the next scripted exit
// code (0 once the script runs out).
class CommandRecorder {
public:
    // The hook is global and holds a pointer to this object. Only one recorder may therefore live
    // at a time, and it must stay where it was built: a second one would take over the hook, and
    // the first to be destroyed would clear it for both.
    explicit CommandRecorder(std::deque<int> codes = {}) : codes_(std::move(codes)) {
        setCommandLineRunnerForTests([this](const std::string& line, const std::atomic<bool>*) {
            lines.push_back(line);
            if (codes_.empty()) return 0;
            // Codes are used up in the order of the commands: with {0, 1} the first line gets 0,
            // the second 1, and any later one 0.
            const int code = codes_.front();
            codes_.pop_front();
            return code;
        });
    }
    // Clears the hook before the object is gone, since a later command would otherwise call into a
    // dead recorder.
    ~CommandRecorder() { setCommandLineRunnerForTests({}); }
    // Public so that a test can compare the lines and also clear them between two steps.
    std::vector<std::string> lines;

private:
    std::deque<int> codes_;
};

// ORVIX is the name the adapter takes when it is opened with an empty one, and the mask is that of
// prefix 24. The cases below share this text and spell out the line only for another prefix.
const std::string kAddress =
    "netsh interface ipv4 set address name=\"ORVIX\" source=static address=10.0.0.2 "
    "mask=255.255.255.0 gateway=none";
const std::string kMtu1280 = "netsh interface ipv4 set subinterface \"ORVIX\" mtu=1280 store=persistent";
const std::string kDhcp = "netsh interface ipv4 set dnsservers name=\"ORVIX\" source=dhcp";
const std::string kStaticDns =
    "netsh interface ipv4 set dnsservers name=\"ORVIX\" source=static address=192.0.2.53 "
    "register=primary validate=no";

// One row of the table: the arguments of configure(), the scripted exit codes, and the lines,
// result and error expected from them.
struct ConfigureCase {
    const char* what;
    std::string ip;
    int prefix;
    // 0 leaves the MTU line out altogether.
    std::uint16_t mtu;
    std::string dns;
    // One code per command in running order, so which step a code belongs to depends on the row:
    // the second is the MTU step if an MTU is given, otherwise the DNS step.
    std::deque<int> codes;
    std::vector<std::string> lines;
    bool ok;
    // Compared only when ok is false; a successful call must leave the caller's text alone.
    std::string error;
};

TEST(TunCommands, ConfigureRunsTheseLinesAndJudgesTheirExitCodes) {
    // The commands are caught, but open() still creates a real interface, which must not appear on
    // the host.
    ORVIX_ENTER_NETNS(ns);
    TunDevice tun;
    std::string error;
    ASSERT_TRUE(tun.open("", error)) << error;
    const std::vector<ConfigureCase> cases = {
        {"address and DHCP DNS", "10.0.0.2", 24, 0, "", {}, {kAddress, kDhcp}, true, ""},
        {"with an MTU", "10.0.0.2", 24, 1280, "", {}, {kAddress, kMtu1280, kDhcp}, true, ""},
        {"a failing MTU changes nothing", "10.0.0.2", 24, 1280, "", {0, 1}, {kAddress, kMtu1280, kDhcp}, true, ""},
        {"a failing DHCP step changes nothing", "10.0.0.2", 24, 0, "", {0, 5}, {kAddress, kDhcp}, true, ""},
        {"static DNS", "10.0.0.2", 24, 0, "192.0.2.53", {}, {kAddress, kStaticDns}, true, ""},
        {"failing address stops there", "10.0.0.2", 24, 1280, "192.0.2.53", {1}, {kAddress}, false,
         "assigning the virtual address failed (netsh exit code 1)"},
        {"failing static DNS", "10.0.0.2", 24, 0, "192.0.2.53", {0, 7}, {kAddress, kStaticDns}, false,
         "setting DNS failed (netsh exit code 7)"},
        {"timed-out DNS", "10.0.0.2", 24, 0, "192.0.2.53", {0, -1}, {kAddress, kStaticDns}, false,
         "setting DNS failed (netsh exit code -1)"},
        {"two DNS servers", "10.0.0.2", 24, 0, "192.0.2.53,192.0.2.54", {}, {kAddress}, false,
         "setting DNS failed (netsh exit code -1)"},
        {"an octet above 255", "10.0.0.2", 24, 0, "192.0.2.300", {}, {kAddress}, false,
         "setting DNS failed (netsh exit code -1)"},
        {"prefix 0", "10.0.0.2", 0, 0, "", {},
         {"netsh interface ipv4 set address name=\"ORVIX\" source=static address=10.0.0.2 "
          "mask=0.0.0.0 gateway=none", kDhcp}, true, ""},
        {"prefix above 32", "10.0.0.2", 40, 0, "", {},
         {"netsh interface ipv4 set address name=\"ORVIX\" source=static address=10.0.0.2 "
          "mask=255.255.255.255 gateway=none", kDhcp}, true, ""},
        // An address that is not one dotted address would add words to the
        // command line; it fails like a command that could not run.
        {"an address carrying more words", "10.0.0.2 mask=0.0.0.0", 24, 0, "", {}, {}, false,
         "assigning the virtual address failed (netsh exit code -1)"},
    };
    for (const ConfigureCase& c : cases) {
        // Built anew for each row and destroyed at the end of it, so no unused code or recorded
        // line reaches the next row.
        CommandRecorder recorder(c.codes);
        // The marker shows that success does not write to the error text, not even when an
        // optional step failed.
        std::string err = "untouched";
        EXPECT_EQ(tun.configure(c.ip, c.prefix, c.mtu, c.dns, err, nullptr), c.ok) << c.what;
        EXPECT_EQ(recorder.lines, c.lines) << c.what;
        EXPECT_EQ(err, c.ok ? "untouched" : c.error) << c.what;
    }

    CommandRecorder recorder;
    // The flag picks the address family: false for IPv4, true for IPv6.
    tun.delDefaultRoute(false);
    tun.delDefaultRoute(true);
    EXPECT_EQ(recorder.lines,
              (std::vector<std::string>{
                  "netsh interface ipv4 delete route prefix=0.0.0.0/0 interface=\"ORVIX\" store=active",
                  "netsh interface ipv6 delete route prefix=::/0 interface=\"ORVIX\" store=active"}));

    // With the adapter's index known, the route goes onto the adapter.
    recorder.lines.clear();
    // A delete of the same route comes first, since an add fails on a route that is already there.
    // Only the add names the interface.
    ASSERT_TRUE(tun.addRoute("198.51.100.0", 24, "10.0.0.1", error));
    EXPECT_EQ(recorder.lines,
              (std::vector<std::string>{
                  "route delete 198.51.100.0 mask 255.255.255.0 10.0.0.1",
                  "route add 198.51.100.0 mask 255.255.255.0 10.0.0.1 if " +
                      std::to_string(tun.ifIndex())}));
}

TEST(TunCommands, AClosedDeviceConfiguresNothing) {
    CommandRecorder recorder;
    TunDevice tun;
    std::string error;
    // The device was never opened, so this must fail before the first command rather than send one
    // with an empty name.
    EXPECT_FALSE(tun.configure("10.0.0.2", 24, 0, "", error, nullptr));
    EXPECT_EQ(error, "tunnel is not open");
    tun.delDefaultRoute(false);  // no name yet
    EXPECT_TRUE(recorder.lines.empty());
}

TEST(TunCommands, RoutesWithoutAKnownIndexEndAfterTheGateway) {
    TunDevice tun;
    {
        // The blocks in this test end one recorder before the next is built, so that only one
        // holds the hook.
        CommandRecorder recorder;
        std::string error = "untouched";
        EXPECT_TRUE(tun.addRoute("198.51.100.0", 24, "10.0.0.1", error));
        EXPECT_EQ(error, "untouched");
        EXPECT_EQ(recorder.lines, (std::vector<std::string>{
                                      "route delete 198.51.100.0 mask 255.255.255.0 10.0.0.1",
                                      "route add 198.51.100.0 mask 255.255.255.0 10.0.0.1"}));
    }
    {
        // The delete's failure is ignored; the add's is reported.
        CommandRecorder recorder({1, 1});
        std::string error;
        EXPECT_FALSE(tun.addRoute("198.51.100.0", 24, "10.0.0.1", error));
        EXPECT_EQ(error, "route add 198.51.100.0/24 via 10.0.0.1 failed (route.exe exit code 1)");
        // Two lines show that the add was still tried after the delete had failed.
        EXPECT_EQ(recorder.lines.size(), 2u);
    }
    {
        CommandRecorder recorder;
        tun.delRoute("10.1.0.0", 16, "10.9.0.2");
        tun.delHostRoute("");
        tun.delHostRoute("0.0.0.0");
        tun.delHostRoute("203.0.113.7");
        EXPECT_EQ(recorder.lines, (std::vector<std::string>{
                                      "route delete 10.1.0.0 mask 255.255.0.0 10.9.0.2",
                                      "route delete 203.0.113.7 mask 255.255.255.255"}));
    }
}

TEST(TunCommands, RouteTextsThatWouldAddWordsRunNothing) {
    CommandRecorder recorder;
    TunDevice tun;
    std::string error;
    // The added mask would turn the command into one for a far wider route. The code -1 in the
    // error stands for a command that did not run.
    EXPECT_FALSE(tun.addRoute("198.51.100.0 mask 0.0.0.0", 24, "10.0.0.1", error));
    EXPECT_EQ(error,
              "route add 198.51.100.0 mask 0.0.0.0/24 via 10.0.0.1 failed (route.exe exit code -1)");
    EXPECT_FALSE(tun.addRoute("198.51.100.0", 24, "10.0.0.1 if 1", error));
    // Without any space this is still no address, and route would read it as an option.
    tun.delRoute("10.1.0.0", 16, "-p");
    tun.delHostRoute("203.0.113.7 mask 0.0.0.0");
    // This covers the delete that addRoute() normally sends first: the texts are checked before
    // either command.
    EXPECT_TRUE(recorder.lines.empty());
}

TEST(TunCommands, AttachedNetworksListTheHostsOtherNetworksWithoutLoopback) {
    ORVIX_ENTER_NETNS(ns);
    using testing::runCaptured;
    ASSERT_EQ(runCaptured({"/usr/sbin/ip", "tuntap", "add", "dev", "orvixd1", "mode", "tun"}).code, 0);
    ASSERT_EQ(runCaptured({"/usr/sbin/ip", "addr", "add", "192.168.1.23/24", "dev", "orvixd1"}).code, 0);
    ASSERT_EQ(runCaptured({"/usr/sbin/ip", "addr", "add", "192.168.1.24/24", "dev", "orvixd1"}).code, 0);
    ASSERT_EQ(runCaptured({"/usr/sbin/ip", "addr", "add", "172.16.5.1/12", "dev", "orvixd1"}).code, 0);
    TunDevice tun;
    // Two addresses in one network give two equal entries; 127.0.0.1 none.
    EXPECT_EQ(tun.attachedNetworks(),
              (std::vector<AttachedNetwork>{{0xAC100000u, 12}, {0xC0A80100u, 24}, {0xC0A80100u, 24}}));

    std::string error;
    ASSERT_TRUE(tun.open("orvixt4", error)) << error;
    ASSERT_EQ(runCaptured({"/usr/sbin/ip", "addr", "add", "10.9.0.1/24", "dev", "orvixt4"}).code, 0);
    // The adapter's own address is left out once its index is known.
    EXPECT_EQ(tun.attachedNetworks().size(), 3u);
}

}  // namespace
}  // namespace orvix
