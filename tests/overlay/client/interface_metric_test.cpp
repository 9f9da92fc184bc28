/*
 * Runs setInterfaceMetric on real interfaces inside a private network namespace and checks both
 * its result and its error text. One test resets lo with a zero and a negative metric, which must
 * succeed and leave the error string alone. The other makes a tun device, walks a table of calls
 * that must fail, and ends with one that succeeds on that same device.
 */
#include "overlay/client/interface_metric.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/overlay/client/netns_scope.h"

namespace orvix {
namespace {

TEST(InterfaceMetric, ZeroAndNegativeMetricsGiveTheInterfaceBackToAutomatic) {
    ORVIX_ENTER_NETNS(ns);
    for (int metric : {0, -5}) {
        std::string error = "untouched";
        EXPECT_TRUE(setInterfaceMetric(u"lo", kFamilyIpv4, metric, error)) << error;
        EXPECT_EQ(error, "untouched");
    }
}

struct MetricFailure {
    const char* what;
    std::u16string alias;
    int family;
    int metric;
    std::string error;
};

TEST(InterfaceMetric, FailuresNameTheStepAndItsCode) {
    ORVIX_ENTER_NETNS(ns);
    ASSERT_EQ(testing::runCaptured({"/usr/sbin/ip", "tuntap", "add", "dev", "orvixm0", "mode", "tun"}).code, 0);
    {
        std::ofstream off("/proc/sys/net/ipv6/conf/orvixm0/disable_ipv6");
        off << "1\n";
    }
    // The codes are Linux errno values: 19 is ENODEV, 2 is ENOENT, 97 is EAFNOSUPPORT and 95 is
    // EOPNOTSUPP.
    const std::vector<MetricFailure> cases = {
        {"no such interface", u"nosuchif0", kFamilyIpv4, 0,
         "cannot resolve interface \"nosuchif0\" (error 19)"},
        {"a name that is a path", u"../all", kFamilyIpv4, 0,
         "cannot resolve interface \"../all\" (error 19)"},
        {"IPv6 switched off on the interface", u"orvixm0", kFamilyIpv6, 0,
         "GetIpInterfaceEntry failed (error 2)"},
        {"an unknown family", u"orvixm0", 7, 0, "GetIpInterfaceEntry failed (error 97)"},
        // The kernel keeps no per-interface metric that could hold one.
        {"a fixed metric", u"orvixm0", kFamilyIpv4, 25, "SetIpInterfaceEntry failed (error 95)"},
    };
    for (const MetricFailure& c : cases) {
        std::string error;
        EXPECT_FALSE(setInterfaceMetric(c.alias, c.family, c.metric, error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
    // The device still takes an IPv4 reset, so its failures above come from the family or metric
    // asked for.
    std::string error;
    EXPECT_TRUE(setInterfaceMetric(u"orvixm0", kFamilyIpv4, 0, error)) << error;
}

}  // namespace
}  // namespace orvix
