// The netsh and route translators run with the exact command lines that the
// adapter builds, inside a network namespace of their own, and checked
// against what iproute2 reports afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "overlay/client/process.h"
#include "overlay/client/text.h"
#include "tests/overlay/client/netns_scope.h"

namespace orvix {
namespace {

using testing::ipJson;
using testing::runCaptured;

constexpr const char* kIp = "/usr/sbin/ip";

// The whole command line goes in as one string, quotes included, so the splitting into words is
// tested too. The result is the exit code, 0 for success.
int run(const std::string& line) { return runProcess(utf8ToWide(line), nullptr); }

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The fixture has no SetUp, so each test has to enter its namespace before it calls
// makeInterface() or index(). Otherwise orvixd0 would be created and looked up among the host's
// own interfaces.
class NetTranslators : public ::testing::Test {
protected:
    // A layer-3 interface that stays without a user, like the adapter.
    bool makeInterface() {
        // The link is set up only if it could be added. It has to be up because the kernel refuses
        // routes through an interface that is down.
        return runCaptured({kIp, "tuntap", "add", "dev", "orvixd0", "mode", "tun"}).code == 0 &&
               runCaptured({kIp, "link", "set", "orvixd0", "up"}).code == 0;
    }
    std::string index() {
        // Cuts the number out of the JSON text, so orvixd0 must exist. The key with its quotes and
        // colon is 10 characters long: in [{"ifindex":7, the key starts at 2, the digits at 12 and
        // the comma is at 13, which leaves 13 - 2 - 10 = 1 character, "7".
        const std::string link = ipJson({"link", "show", "dev", "orvixd0"});
        const std::size_t at = link.find("\"ifindex\":");
        return link.substr(at + 10, link.find(',', at) - at - 10);
    }
};

TEST_F(NetTranslators, SetAddressReplacesTheAddressAndBringsTheLinkUp) {
    ORVIX_ENTER_NETNS(ns);
    // Created without being set up, unlike in makeInterface(), so that the UP flag found below
    // must come from the set address line.
    ASSERT_EQ(runCaptured({kIp, "tuntap", "add", "dev", "orvixd0", "mode", "tun"}).code, 0);
    const std::string set = "netsh interface ipv4 set address name=\"orvixd0\" source=static ";
    ASSERT_EQ(run(set + "address=10.66.0.2 mask=255.255.255.0 gateway=none"), 0);
    std::string addr = ipJson({"addr", "show", "dev", "orvixd0"});
    EXPECT_TRUE(contains(addr, "\"local\":\"10.66.0.2\",\"prefixlen\":24")) << addr;
    // With both quotes in the pattern, a flag such as "LOWER_UP" does not match.
    EXPECT_TRUE(contains(addr, "\"UP\"")) << addr;

    ASSERT_EQ(run(set + "address=10.67.1.5 mask=255.255.0.0 gateway=none"), 0);
    addr = ipJson({"addr", "show", "dev", "orvixd0"});
    EXPECT_TRUE(contains(addr, "\"local\":\"10.67.1.5\",\"prefixlen\":16")) << addr;
    // A Linux interface can hold several addresses at once, so finding the new one is not enough:
    // the old one must be shown to be gone.
    EXPECT_FALSE(contains(addr, "10.66.0.2")) << addr;

    ASSERT_EQ(run("netsh interface ipv4 set subinterface \"orvixd0\" mtu=1280 store=persistent"), 0);
    EXPECT_TRUE(contains(ipJson({"link", "show", "dev", "orvixd0"}), "\"mtu\":1280"));
    // Without a per-link resolver there is nothing to give back to DHCP.
    if (::access("/usr/bin/resolvectl", X_OK) != 0) {
        EXPECT_EQ(run("netsh interface ipv4 set dnsservers name=\"orvixd0\" source=dhcp"), 0);
        // Going back to DHCP succeeds with nothing to do, but a static server that cannot be set
        // has to be reported, or the client would take its DNS as configured.
        EXPECT_NE(run("netsh interface ipv4 set dnsservers name=\"orvixd0\" source=static "
                      "address=192.0.2.53 register=primary validate=no"),
                  0);
    }
    // An interface that is not there fails with ip's code.
    EXPECT_NE(run("netsh interface ipv4 set address name=\"orvixzz\" source=static "
                  "address=10.66.0.2 mask=255.255.255.0 gateway=none"),
              0);
}

TEST_F(NetTranslators, RouteAddAndDeleteGoThroughTheGatewayOnTheInterface) {
    ORVIX_ENTER_NETNS(ns);
    ASSERT_TRUE(makeInterface());
    ASSERT_EQ(runCaptured({kIp, "addr", "add", "10.66.0.2/24", "dev", "orvixd0"}).code, 0);

    EXPECT_NE(run("route delete 198.51.100.0 mask 255.255.255.0 10.66.0.1"), 0)
        << "nothing to delete yet";
    // The index goes in as decimal text after "if", the form addRoute() uses once the adapter's
    // index is known.
    ASSERT_EQ(run("route add 198.51.100.0 mask 255.255.255.0 10.66.0.1 if " + index()), 0);
    std::string route = ipJson({"route", "show", "198.51.100.0/24"});
    EXPECT_TRUE(contains(route, "\"gateway\":\"10.66.0.1\",\"dev\":\"orvixd0\"")) << route;
    // An add does not replace an equal route, it fails. This is why the order in
    // TunDevice::addRoute(), a delete and then the add, matters when a route is set again.
    EXPECT_NE(run("route add 198.51.100.0 mask 255.255.255.0 10.66.0.1 if " + index()), 0)
        << "the same route twice";
    ASSERT_EQ(run("route delete 198.51.100.0 mask 255.255.255.0 10.66.0.1"), 0);
    // An empty JSON array and a newline is what ip prints when no route matches.
    EXPECT_EQ(ipJson({"route", "show", "198.51.100.0/24"}), "[]\n");

    // Without an index the kernel picks the interface by the gateway.
    ASSERT_EQ(run("route add 10.1.0.0 mask 255.255.0.0 10.66.0.1"), 0);
    route = ipJson({"route", "show", "10.1.0.0/16"});
    EXPECT_TRUE(contains(route, "\"gateway\":\"10.66.0.1\",\"dev\":\"orvixd0\"")) << route;

    // The route is made with ip itself, with a gateway. The delete below names none, as
    // delHostRoute() does, and must still find the route by address and the /32 mask.
    ASSERT_EQ(runCaptured({kIp, "route", "add", "203.0.113.7/32", "via", "10.66.0.1"}).code, 0);
    ASSERT_EQ(run("route delete 203.0.113.7 mask 255.255.255.255"), 0);
    EXPECT_EQ(ipJson({"route", "show", "203.0.113.7/32"}), "[]\n");
}

TEST_F(NetTranslators, DeleteRouteRemovesTheDefaultRoutesOfTheInterface) {
    ORVIX_ENTER_NETNS(ns);
    ASSERT_TRUE(makeInterface());
    // A default route by device alone needs no gateway, so the interface can do without an address
    // here.
    ASSERT_EQ(runCaptured({kIp, "route", "add", "0.0.0.0/0", "dev", "orvixd0"}).code, 0);
    ASSERT_EQ(run("netsh interface ipv4 delete route prefix=0.0.0.0/0 interface=\"orvixd0\" "
                  "store=active"),
              0);
    EXPECT_EQ(ipJson({"-4", "route", "show", "default"}), "[]\n");
    EXPECT_NE(run("netsh interface ipv4 delete route prefix=0.0.0.0/0 interface=\"orvixd0\" "
                  "store=active"),
              0)
        << "none left";
    // The IPv6 half runs only where the kernel accepts such a route, so a machine with IPv6
    // switched off still passes.
    if (runCaptured({kIp, "-6", "route", "add", "::/0", "dev", "orvixd0"}).code == 0) {
        ASSERT_EQ(run("netsh interface ipv6 delete route prefix=::/0 interface=\"orvixd0\" "
                      "store=active"),
                  0);
        EXPECT_EQ(ipJson({"-6", "route", "show", "default"}), "[]\n");
    }
}

// Lines the client never builds are refused before anything runs. They run
// inside a namespace all the same, so that a line let through by mistake
// could not reach the host's routes.
TEST(NetTranslatorLines, UnknownOrUnsafeLinesExitNonZero) {
    ORVIX_ENTER_NETNS(ns);
    for (const std::string line : {
             "netsh",
             "netsh interface ipv4 show config",
             "netsh interface ipv4 set address name=\"a/b\" source=static address=10.0.0.2 "
             "mask=255.255.255.0 gateway=none",
             "netsh interface ipv4 set address name=\"x\" source=dhcp",
             "netsh interface ipv4 set address name=\"x\" source=static address=10.0.0.2 "
             "mask=255.0.255.0 gateway=none",
             "netsh interface ipv4 set address name=\"x\" source=static address=10.0.0.2 "
             "mask=255.255.255.0 gateway=none extra=1",
             "netsh interface ipv4 set subinterface \"x\" mtu=12 store=persistent",
             "netsh interface ipv4 set subinterface \"x\" mtu=99999999999 store=persistent",
             "netsh interface ipv4 set dnsservers name=\"x\" source=static address=1.2.3",
             "netsh interface ipv4 delete route prefix=0.0.0.0/33 interface=\"x\" store=active",
             "netsh interface ipv6 delete route prefix=zz::/0 interface=\"x\" store=active",
             "route print",
             "route add 10.0.0.0 mask 255.0.0.0",
             "route add 10.0.0.0 mask 255.0.255.0 10.0.0.1",
             "route add 10.0.0.0 mask 255.0.0.0 10.0.0.1 if",
             "route add 10.0.0.0 mask 255.0.0.0 10.0.0.1 if x1",
             "route add 10.0.0.0 mask 255.0.0.0 10.0.0.1 if 4294967297",
             "route add 10.0.0.0 mask 255.0.0.0 10.0.0.1 metric 5",
             "route delete 10.0.0.0 mask 255.0.0.0 10.0.0.1 if 1",
             "route add 10.0.0.0; mask 255.0.0.0 10.0.0.1",
         }) {
        EXPECT_NE(run(line), 0) << line;
    }
}

}  // namespace
}  // namespace orvix
