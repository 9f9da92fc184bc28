// The test peers' socket on loopback: what a pass holds goes out at its end
// in order, runs of one size to one address segmented by the system.
#include "tests/peers/common/peer_socket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/common/gro_runs.h"

namespace orvix::test {
namespace {

using namespace std::chrono_literals;

// A pass's sends (runs of Acks and of full frames with their short ends,
// to two receivers in turn) reach a plain receiver each whole and in order,
// and a receiver that takes runs whole in far fewer reads than datagrams.
TEST(PeerSocketHeld, RunsGoOutSegmentedAndArriveWholeInOrder) {
    PeerSocket sender, plain;
    std::uint32_t address = 0;
    std::string error;
    ASSERT_TRUE(sender.bindRandomLoopback(0, address, error)) << error;
    ASSERT_TRUE(plain.bindRandomLoopback(0, address, error)) << error;

    orvix::testing::GroReceiver runs;
    ASSERT_TRUE(runs.ok());
    Endpoint toRuns;
    toRuns.Fam = FamIPv4;
    toRuns.IP = {127, 0, 0, 1};
    toRuns.Port = runs.port();
    const Endpoint toPlain = plain.local();

    struct Run {
        const Endpoint* to;
        std::size_t count;
        std::size_t length;
    };
    const std::vector<Run> plan = {{&toRuns, 50, 66},  {&toRuns, 1, 30},    {&toPlain, 40, 66},
                                   {&toPlain, 1, 9},   {&toRuns, 20, 1250}, {&toRuns, 3, 1000},
                                   {&toPlain, 10, 1250}};
    std::vector<Bytes> wantRuns, wantPlain;
    std::uint32_t counter = 0;
    sender.holdSends();
    for (const Run& r : plan) {
        for (std::size_t i = 0; i < r.count; ++i, ++counter) {
            Bytes d(r.length, std::uint8_t(counter * 5));
            std::memcpy(d.data(), &counter, std::min(d.size(), sizeof counter));
            (r.to == &toRuns ? wantRuns : wantPlain).push_back(d);
            sender.sendTo(*r.to, d);
        }
    }
    sender.sendHeld();

    int reads = 0;
    EXPECT_EQ(runs.take(wantRuns.size(), reads), wantRuns);
    EXPECT_LE(reads, 8) << "of " << wantRuns.size() << " datagrams";

    std::vector<Bytes> got;
    Bytes buf;
    Endpoint from;
    while (got.size() < wantPlain.size() && plain.wait(5s)) {
        while (plain.receive(buf, from)) {
            EXPECT_EQ(from.Port, sender.local().Port);
            got.push_back(buf);
        }
    }
    EXPECT_EQ(got, wantPlain);
}

}  // namespace
}  // namespace orvix::test
