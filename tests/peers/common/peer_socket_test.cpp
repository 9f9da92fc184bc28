// The test peers' socket on loopback: what a pass holds goes out at its end
// in order, runs of one size to one address segmented by the system.
#include "tests/peers/common/peer_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "tests/common/gro_runs.h"

namespace orvix::test {
namespace {

using namespace std::chrono_literals;

std::vector<Bytes> takeRuns(int fd, std::size_t want, int& reads) {
    return orvix::testing::takeGroRuns(fd, want, reads);
}

// A pass's sends (runs of Acks and of full frames with their short ends,
// to two receivers in turn) reach a plain receiver each whole and in order,
// and a receiver that takes runs whole in far fewer reads than datagrams.
TEST(PeerSocketHeld, RunsGoOutSegmentedAndArriveWholeInOrder) {
    PeerSocket sender, plain;
    std::uint32_t address = 0;
    std::string error;
    ASSERT_TRUE(sender.bindRandomLoopback(0, address, error)) << error;
    ASSERT_TRUE(plain.bindRandomLoopback(0, address, error)) << error;

    const int runs = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(runs, 0);
    const int on = 1;
    const int buffer = 1 << 22;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::setsockopt(runs, SOL_UDP, UDP_GRO, &on, sizeof on), 0);
    ASSERT_EQ(::setsockopt(runs, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer), 0);
    ASSERT_EQ(::bind(runs, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::getsockname(runs, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    Endpoint toRuns;
    toRuns.Fam = FamIPv4;
    toRuns.IP = {127, 0, 0, 1};
    toRuns.Port = ntohs(sa.sin_port);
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
    EXPECT_EQ(takeRuns(runs, wantRuns.size(), reads), wantRuns);
    EXPECT_LE(reads, 8) << "of " << wantRuns.size() << " datagrams";
    ::close(runs);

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
