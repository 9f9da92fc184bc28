// The impairment proxy between two real loopback sockets: a clean proxy
// carries every datagram both ways once and in order, and each switch at
// its full rate does exactly its one thing, so the soak's figures mean
// what they say.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tests/peers/common/peer_socket.h"
#include "tests/reliability/soak/impairment_proxy.h"

namespace orvix::test {
namespace {

using namespace std::chrono_literals;
constexpr std::uint32_t kLoopback = 0x7f000001;
constexpr int kCount = 50;

// Everything that arrives within the quiet time after the last datagram.
std::vector<int> drain(PeerSocket& s, Endpoint* from = nullptr) {
    std::vector<int> got;
    Bytes buf;
    Endpoint ep;
    while (s.wait(300ms)) {
        while (s.receive(buf, ep)) {
            got.push_back(buf.empty() ? -1 : buf[0]);
            if (from) *from = ep;
        }
    }
    return got;
}

// Datagrams 0..kCount-1, one byte each.
void sendNumbered(PeerSocket& from, const Endpoint& to) {
    for (int i = 0; i < kCount; ++i) from.sendTo(to, Bytes{static_cast<std::uint8_t>(i)});
}

// The two ends around a proxy, on loopback at ports the system picks.
struct Ends {
    PeerSocket target, peer;
    Endpoint back;  // the proxy's back socket, once the target heard from it

    // Binds both ends and starts the proxy toward the target.
    ::testing::AssertionResult start(ImpairmentProxy& proxy) {
        std::string error;
        if (!target.bind(kLoopback, 0, error) || !peer.bind(kLoopback, 0, error) ||
            !proxy.start(target.local(), error))
            return ::testing::AssertionFailure() << error;
        return ::testing::AssertionSuccess();
    }
    // Datagrams 0..kCount-1 from the peer through the proxy: what reached the target.
    std::vector<int> toTarget(const ImpairmentProxy& proxy) {
        sendNumbered(peer, proxy.front());
        return drain(target, &back);
    }
    // The same from the target to the proxy's back: what reached the peer.
    std::vector<int> toPeer() {
        sendNumbered(target, back);
        return drain(peer);
    }
};

struct Case {
    const char* name;
    Impairment impairment;
    // What each direction receives of datagrams 0..kCount-1.
    std::vector<int> (*expected)();
};

std::vector<int> inOrder() {
    std::vector<int> v;
    for (int i = 0; i < kCount; ++i) v.push_back(i);
    return v;
}
std::vector<int> nothing() { return {}; }
std::vector<int> twice() {
    std::vector<int> v;
    for (int i = 0; i < kCount; ++i) v.insert(v.end(), {i, i});
    return v;
}
// Every other one is held back behind the next one.
std::vector<int> pairsSwapped() {
    std::vector<int> v;
    for (int i = 0; i + 1 < kCount; i += 2) v.insert(v.end(), {i + 1, i});
    return v;
}

class Proxy : public ::testing::TestWithParam<Case> {};

TEST_P(Proxy, EachSwitchDoesItsOneThing) {
    const Case c = GetParam();
    ImpairmentProxy proxy(c.impairment);
    Ends ends;
    ASSERT_TRUE(ends.start(proxy));

    EXPECT_EQ(ends.toTarget(proxy), c.expected());
    if (c.expected().empty()) return;  // the target never learns the proxy's back
    // The target answers the proxy's back socket; the answers reach the peer.
    EXPECT_EQ(ends.toPeer(), c.expected());

    const ProxyCounts n = proxy.counts();
    EXPECT_EQ(n.received, 2u * kCount);
}

INSTANTIATE_TEST_SUITE_P(
    Impairments, Proxy,
    ::testing::Values(Case{"Clean", Impairment{}, inOrder},
                      Case{"LosesAll", Impairment{1000, 0, 0, 0, 0us, 1}, nothing},
                      Case{"DuplicatesAll", Impairment{0, 1000, 0, 0, 0us, 1}, twice},
                      Case{"HoldsBackEveryOther", Impairment{0, 0, 1000, 0, 0us, 1}, pairsSwapped},
                      Case{"DelaysAllInOrderWithoutDelay", Impairment{0, 0, 0, 1000, 0us, 1}, inOrder}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ProxyDelay, DelayedDatagramsAllArrive) {
    ImpairmentProxy proxy(Impairment{0, 0, 0, 1000, 20ms, 3});
    Ends ends;
    ASSERT_TRUE(ends.start(proxy));
    std::vector<int> got = ends.toTarget(proxy);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, inOrder());
    EXPECT_EQ(proxy.counts().delayed, static_cast<std::uint64_t>(kCount));
}

// The observer sees every datagram once, on its way, with the proxy's
// verdict: what it calls kept is exactly what arrived.
TEST(ProxyObserver, SeesEachDatagramWithItsWayAndWhetherItWasLost) {
    ImpairmentProxy proxy(Impairment{400, 0, 0, 0, 0us, 5});
    std::mutex mu;
    std::vector<int> seen[2], kept[2];
    proxy.setObserver([&](ProxyDirection way, const std::uint8_t* data, std::size_t size, const ProxyVerdict& v) {
        std::lock_guard<std::mutex> lock(mu);
        const int w = way == ProxyDirection::toTarget ? 0 : 1;
        seen[w].push_back(size == 1 ? data[0] : -1);
        if (!v.lost) kept[w].push_back(data[0]);
    });
    Ends ends;
    ASSERT_TRUE(ends.start(proxy));

    const std::vector<int> atTarget = ends.toTarget(proxy);
    ASSERT_FALSE(atTarget.empty());
    const std::vector<int> atPeer = ends.toPeer();
    proxy.stop();

    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen[0], inOrder());
    EXPECT_EQ(seen[1], inOrder());
    EXPECT_EQ(kept[0], atTarget);
    EXPECT_EQ(kept[1], atPeer);
    EXPECT_EQ(proxy.counts().lost, 2u * kCount - atTarget.size() - atPeer.size());
    EXPECT_LT(atTarget.size() + atPeer.size(), 2u * kCount);  // the seed loses some
}

// The forward observer sees what leaves the proxy in the order it leaves,
// which on loopback is the order it arrives: every switch at once, and each
// second copy marked and right behind the one it repeats.
TEST(ProxyForwardObserver, SeesWhatArrivesInItsOrderWithTheCopiesMarked) {
    ImpairmentProxy proxy(Impairment{150, 300, 300, 300, 1ms, 9});
    std::mutex mu;
    std::vector<int> sent[2];
    std::size_t copies = 0, copiesBehindTheirOne = 0;
    proxy.setForwardObserver([&](ProxyDirection way, const std::uint8_t* data, std::size_t size, bool copy) {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<int>& out = sent[way == ProxyDirection::toTarget ? 0 : 1];
        const int value = size == 1 ? data[0] : -1;
        if (copy) {
            ++copies;
            copiesBehindTheirOne += !out.empty() && out.back() == value;
        }
        out.push_back(value);
    });
    Ends ends;
    ASSERT_TRUE(ends.start(proxy));

    std::vector<int> atTarget = ends.toTarget(proxy);
    ASSERT_FALSE(atTarget.empty());
    // The last one held back on each way goes only behind a next one.
    ends.peer.sendTo(proxy.front(), Bytes{0xFF});
    std::vector<int> atPeer = ends.toPeer();
    ends.target.sendTo(ends.back, Bytes{0xFF});
    for (const int v : drain(ends.peer)) atPeer.push_back(v);
    proxy.stop();
    // Whatever a slow proxy thread sent after the quiet time is there now.
    for (const int v : drain(ends.target)) atTarget.push_back(v);
    for (const int v : drain(ends.peer)) atPeer.push_back(v);

    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(sent[0], atTarget);
    EXPECT_EQ(sent[1], atPeer);
    const ProxyCounts n = proxy.counts();
    EXPECT_EQ(copies, n.duplicated);
    EXPECT_EQ(copiesBehindTheirOne, copies);
    EXPECT_EQ(n.forwarded, sent[0].size() + sent[1].size());
    EXPECT_EQ(n.sendFailures, 0u);
    // The seed does a bit of everything.
    EXPECT_GT(n.duplicated, 0u);
    EXPECT_GT(n.reordered, 0u);
    EXPECT_GT(n.delayed, 0u);
    EXPECT_GT(n.lost, 0u);
    EXPECT_NE(sent[0], inOrder());
}

}  // namespace
}  // namespace orvix::test
