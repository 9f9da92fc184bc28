// The engine's send path beneath the pass: the outbox through which the
// program's threads hand datagrams to the engine thread, and the batch send
// that puts a pass's packets out with few system calls.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "overlay/engine/datagram_batch.h"
#include "overlay/engine/udp_socket.h"

namespace orvix {
namespace {

Endpoint loopback(std::uint16_t port) {
    Endpoint ep;
    ep.Fam = FamIPv4;
    ep.IP = {127, 0, 0, 1};
    ep.Port = port;
    return ep;
}

// The engine thread sleeps only with nothing queued; a push while it sleeps
// asks for one wake-up, pushes while it is awake (or already woken) ask for
// none, a full outbox is handed back to its caller, and what is taken comes
// out whole and in the order of the pushes.
TEST(EngineOutbox, WakesASleepingEngineOnceAndKeepsTheOrder) {
    Outbox outbox;
    const std::uint8_t one[] = {1};
    EXPECT_EQ(outbox.push(7, one, 1), Outbox::Push::Closed);
    outbox.open();
    EXPECT_TRUE(outbox.empty());

    struct Step {
        const char* what;
        std::uint8_t fill;
        std::size_t length;
        Outbox::Push expected;
    };
    EXPECT_TRUE(outbox.sleepIfEmpty());
    const std::vector<Step> asleep = {
        {"first push wakes", 1, 3, Outbox::Push::QueuedWake},
        {"second push does not wake again", 2, 0, Outbox::Push::Queued},
    };
    for (const Step& s : asleep) {
        const std::vector<std::uint8_t> data(s.length, s.fill);
        EXPECT_EQ(outbox.push(s.fill, data.data(), data.size()), s.expected) << s.what;
    }
    outbox.awake();
    // Something is queued: the engine thread must not sleep.
    EXPECT_FALSE(outbox.sleepIfEmpty());
    const std::vector<std::uint8_t> big(1200, 3);
    EXPECT_EQ(outbox.push(3, big.data(), big.size()), Outbox::Push::Queued);

    DatagramBatch taken;
    taken.add(99, one, 1);  // emptied by takeAll
    outbox.takeAll(taken);
    ASSERT_EQ(taken.size(), 3u);
    const std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> expected = {
        {1, {1, 1, 1}}, {2, {}}, {3, big}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& item = taken.items()[i];
        EXPECT_EQ(item.peer, expected[i].first);
        EXPECT_EQ(std::vector<std::uint8_t>(taken.bytesOf(item), taken.bytesOf(item) + item.length),
                  expected[i].second);
    }
    EXPECT_TRUE(outbox.empty());

    for (std::size_t i = 1; i < Outbox::kFullItems; ++i)
        ASSERT_EQ(outbox.push(5, one, 1), Outbox::Push::Queued) << i;
    EXPECT_EQ(outbox.push(5, one, 1), Outbox::Push::QueuedFull);
    outbox.takeAll(taken);
    EXPECT_EQ(taken.size(), Outbox::kFullItems);

    outbox.close();
    EXPECT_EQ(outbox.push(5, one, 1), Outbox::Push::Closed);
    EXPECT_TRUE(outbox.empty());
}

// A batch reaches each receiver whole and in order, across the system's
// batch size; a datagram the system refuses (too large) and one for an
// IPv6 endpoint on an IPv4 socket are passed over while the rest still go.
TEST(EngineSend, BatchSendKeepsTheOrderAndPassesOverRefusals) {
    UdpSocket sock, first, second;
    ASSERT_TRUE(sock.open() && sock.bindAny());
    ASSERT_TRUE(first.open() && first.bindAny());
    ASSERT_TRUE(second.open() && second.bindAny());
    first.setReceiveBuffer(1 << 20);
    second.setReceiveBuffer(1 << 20);
    const Endpoint toFirst = loopback(first.localPort());
    const Endpoint toSecond = loopback(second.localPort());
    Endpoint v6 = toSecond;
    v6.Fam = FamIPv6;

    struct Datagram {
        Endpoint to;
        std::vector<std::uint8_t> bytes;
        bool arrives;
    };
    std::vector<Datagram> sent;
    sent.push_back({toFirst, std::vector<std::uint8_t>(70000, 0xee), false});  // above the UDP limit
    for (std::uint8_t i = 0; i < 100; ++i)
        sent.push_back({i % 3 == 0 ? toSecond : toFirst, std::vector<std::uint8_t>(1 + i * 12, i), true});
    sent.push_back({v6, std::vector<std::uint8_t>(8, 0xdd), false});
    sent.push_back({toSecond, std::vector<std::uint8_t>(65000, 0xcc), true});

    std::vector<UdpSocket::Outgoing> out;
    for (const Datagram& d : sent) out.push_back({d.to, d.bytes.data(), d.bytes.size()});
    sock.sendBatch(out.data(), out.size());

    std::map<std::uint16_t, std::vector<std::vector<std::uint8_t>>> want;
    for (const Datagram& d : sent)
        if (d.arrives) want[d.to.Port].push_back(d.bytes);
    WakeSignal wake;
    for (UdpSocket* receiver : {&first, &second}) {
        SCOPED_TRACE(receiver->localPort());
        std::vector<std::vector<std::uint8_t>> got;
        std::vector<std::uint8_t> buf(65535);
        while (got.size() < want[receiver->localPort()].size() &&
               waitForInput(*receiver, wake, 5000) == WaitResult::Readable) {
            std::size_t length = 0;
            Endpoint from;
            int code = 0;
            while (receiver->receive(buf.data(), buf.size(), length, from, code) ==
                   UdpSocket::RecvResult::Datagram) {
                EXPECT_EQ(from.Port, sock.localPort());
                got.emplace_back(buf.begin(), buf.begin() + std::ptrdiff_t(length));
            }
        }
        EXPECT_EQ(got, want[receiver->localPort()]);
    }
}

}  // namespace
}  // namespace orvix
