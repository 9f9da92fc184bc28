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

namespace orvix::test {
namespace {

using namespace std::chrono_literals;

// Reads a socket that takes segmented runs whole (UDP GRO) until `want`
// datagrams came or 5 s pass without one, cutting each read at the size the
// system names; counts the reads.
std::vector<Bytes> takeRuns(int fd, std::size_t want, int& reads) {
    std::vector<Bytes> got;
    Bytes buf(1 << 16);
    reads = 0;
    pollfd p{fd, POLLIN, 0};
    while (got.size() < want && ::poll(&p, 1, 5000) == 1) {
        iovec iov{buf.data(), buf.size()};
        alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) continue;
        ++reads;
        std::size_t size = static_cast<std::size_t>(n);
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
            int segment = 0;
            if (cm->cmsg_level != SOL_UDP || cm->cmsg_type != UDP_GRO) continue;
            std::memcpy(&segment, CMSG_DATA(cm), sizeof segment);
            size = static_cast<std::size_t>(segment);
        }
        for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += size) {
            const std::size_t length = std::min(size, static_cast<std::size_t>(n) - at);
            got.emplace_back(buf.begin() + std::ptrdiff_t(at), buf.begin() + std::ptrdiff_t(at + length));
        }
    }
    return got;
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
