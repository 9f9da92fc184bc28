/*
 * Checks how endpoint text is split into host and port, and which local addresses are offered as
 * UDP endpoints. The splitting cases are a table run as one parameterized test. The address test
 * works on whatever interfaces the machine has, so it checks properties of the list and is skipped
 * when the list is empty.
 */
#include <gtest/gtest.h>

#include "overlay/client/local_net.h"

namespace orvix {
namespace {

// When ok is false, host and port are not compared.
struct SplitCase {
    const char* text;
    bool ok;
    const char* host;
    std::uint16_t port;
};

class SplitEndpoint : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitEndpoint, HostColonPort) {
    // Sentinels: a refused text must leave both outputs untouched.
    std::string host = "unchanged";
    std::uint16_t port = 9;
    EXPECT_EQ(splitEndpoint(GetParam().text, host, port), GetParam().ok) << GetParam().text;
    EXPECT_EQ(host, GetParam().ok ? GetParam().host : "unchanged");
    EXPECT_EQ(port, GetParam().ok ? GetParam().port : 9);
}

// The last colon splits, so "a:b:3457" has host "a:b", and brackets stay in the host. The port may
// have a leading space and trailing text (" 80x" is 80) but must lie between 1 and 65535.
INSTANTIATE_TEST_SUITE_P(Cases, SplitEndpoint,
                         ::testing::Values(SplitCase{"10.0.0.1:3457", true, "10.0.0.1", 3457},
                                           SplitCase{"a:b:3457", true, "a:b", 3457},
                                           SplitCase{"[::1]:3457", true, "[::1]", 3457},
                                           SplitCase{"host: 80x", true, "host", 80},
                                           SplitCase{"host:65535", true, "host", 65535},
                                           SplitCase{"host:0", false, "", 0},
                                           SplitCase{"host:65536", false, "", 0},
                                           SplitCase{"host:-1", false, "", 0},
                                           SplitCase{"host:x", false, "", 0},
                                           SplitCase{":3457", false, "", 0},
                                           SplitCase{"host:", false, "", 0},
                                           SplitCase{"host", false, "", 0},
                                           SplitCase{"", false, "", 0}));

TEST(LocalUdpEndpoints, OnlyUsableIpv4Addresses) {
    // With 0 as the second argument no address is left out.
    const auto all = localUdpEndpoints(3457, 0);
    for (const Endpoint& ep : all) {
        EXPECT_EQ(ep.Fam, FamIPv4);
        EXPECT_EQ(ep.Port, 3457);
        EXPECT_NE(ep.IP[0], 127);
        EXPECT_FALSE(ep.IP[0] == 169 && ep.IP[1] == 254);
        EXPECT_TRUE(ep.isValid());
    }
    if (all.empty()) GTEST_SKIP() << "no usable IPv4 address on this machine";
    // Leaving out the first address drops exactly its entries.
    const Endpoint first = all.front();
    const std::uint32_t host = std::uint32_t(first.IP[0]) << 24 | std::uint32_t(first.IP[1]) << 16 |
                               std::uint32_t(first.IP[2]) << 8 | first.IP[3];
    const auto rest = localUdpEndpoints(3457, host);
    for (const Endpoint& ep : rest) EXPECT_NE(ep.IP, first.IP);
    EXPECT_LT(rest.size(), all.size());
}

}  // namespace
}  // namespace orvix
