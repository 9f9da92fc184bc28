// The engine's send path beneath the pass: the outbox through which the
// program's threads hand datagrams to the engine thread, and the batch send
// that puts a pass's packets out with few system calls, runs of one size
// segmented by the system, and sent datagram by datagram where a path
// refuses to segment them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "overlay/engine/datagram_batch.h"
#include "overlay/engine/udp_socket.h"
#include "tests/common/environment.h"
#include "tests/common/gro_runs.h"
#include "tests/overlay/engine/netns_topology.h"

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

class SegmentedRuns : public ::testing::TestWithParam<bool> {};

// Runs of one size to one endpoint, each ended by a shorter datagram or a
// change of size or endpoint, longer runs than one segmented send holds,
// and lone datagrams between them: a receiver that takes runs whole gets
// far fewer reads than datagrams (the runs went out segmented), and both
// receivers get every datagram whole and in order, from an IPv4 sender and
// from a dual-stack one sending to IPv4-mapped addresses alike.
TEST_P(SegmentedRuns, ArriveAsTheSameDatagramsInOrder) {
    UdpSocket sock, plain;
    orvix::testing::GroReceiver runs;
    ASSERT_TRUE(sock.open(GetParam()) && sock.bindAny());
    ASSERT_TRUE(plain.open() && plain.bindAny());
    ASSERT_TRUE(runs.ok());
    plain.setReceiveBuffer(1 << 22);
    const Endpoint toPlain = loopback(plain.localPort());
    const Endpoint toRuns = loopback(runs.port());

    struct Run {
        const Endpoint* to;
        std::size_t count;
        std::size_t length;
    };
    const std::vector<Run> plan = {
        {&toRuns, 40, 1250}, {&toRuns, 1, 300},   // a run of full frames and its short end
        {&toPlain, 30, 1250}, {&toPlain, 1, 1},   // the same for the other receiver
        {&toRuns, 150, 100},                      // more than one segmented send holds
        {&toRuns, 1, 7},      {&toPlain, 1, 9},   // lone datagrams
        {&toRuns, 52, 1250},  {&toRuns, 20, 1200},  // a change of size ends a run
        {&toPlain, 300, 60},
    };
    std::vector<std::vector<std::uint8_t>> bytes;
    std::vector<UdpSocket::Outgoing> out;
    std::map<std::uint16_t, std::vector<std::vector<std::uint8_t>>> want;
    std::uint32_t counter = 0;
    for (const Run& r : plan) {
        for (std::size_t i = 0; i < r.count; ++i, ++counter) {
            std::vector<std::uint8_t> d(r.length, std::uint8_t(counter * 7));
            std::memcpy(d.data(), &counter, std::min(d.size(), sizeof counter));
            want[r.to->Port].push_back(d);
            bytes.push_back(std::move(d));
        }
    }
    std::size_t at = 0;
    for (const Run& r : plan)
        for (std::size_t i = 0; i < r.count; ++i, ++at) out.push_back({*r.to, bytes[at].data(), bytes[at].size()});
    sock.sendBatch(out.data(), out.size());

    int reads = 0;
    EXPECT_EQ(runs.take(want[runs.port()].size(), reads), want[runs.port()]);
    EXPECT_LE(reads, 12) << "of " << want[runs.port()].size() << " datagrams";

    std::vector<std::vector<std::uint8_t>> got;
    std::vector<std::uint8_t> buf(65535);
    WakeSignal wake;
    while (got.size() < want[plain.localPort()].size() && waitForInput(plain, wake, 5000) == WaitResult::Readable) {
        std::size_t length = 0;
        Endpoint from;
        int code = 0;
        while (plain.receive(buf.data(), buf.size(), length, from, code) == UdpSocket::RecvResult::Datagram) {
            EXPECT_EQ(from.Port, sock.localPort());
            got.emplace_back(buf.begin(), buf.begin() + std::ptrdiff_t(length));
        }
    }
    EXPECT_EQ(got, want[plain.localPort()]);
}

INSTANTIATE_TEST_SUITE_P(Sockets, SegmentedRuns, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "DualStack" : "Ipv4"); });

// A path of MTU 1280: a veth pair between two namespaces of the test's
// own, the sender's end with or without checksum offload.
class NarrowPath {
public:
    explicit NarrowPath(bool checksumOffload) {
        if (!test::netnsUnavailableReason().empty()) {
            failed_ = test::netnsUnavailableReason();
            return;
        }
        const auto step = [&](const ::orvix::testing::CapturedRun& run, const std::string& what) {
            if (run.code != 0 && failed_.empty()) failed_ = what + " failed: " + run.out;
            return run.code == 0;
        };
        if (!a_.ok() || !b_.ok()) {
            failed_ = "no namespaces";
            return;
        }
        const bool made =
            step(a_.ip({"link", "add", "veth0", "type", "veth", "peer", "name", "veth0", "netns", b_.name()}),
                 "veth pair") &&
            step(a_.ip({"addr", "add", std::string(kSender) + "/24", "dev", "veth0"}), "sender's address") &&
            step(b_.ip({"addr", "add", std::string(kReceiver) + "/24", "dev", "veth0"}), "receiver's address") &&
            step(a_.ip({"link", "set", "veth0", "mtu", "1280", "up"}), "sender's end up") &&
            step(b_.ip({"link", "set", "veth0", "mtu", "1280", "up"}), "receiver's end up");
        if (!made) return;
        if (!checksumOffload) {
            const char* ethtool = ::access("/usr/sbin/ethtool", X_OK) == 0 ? "/usr/sbin/ethtool" : "/sbin/ethtool";
            if (!step(a_.exec({ethtool, "-K", "veth0", "tx", "off"}), "ethtool -K veth0 tx off (ethtool installed?)"))
                return;
        }
        ok_ = true;
    }
    bool ok() const { return ok_; }
    const std::string& failure() const { return failed_; }
    // Opens the socket in the sender's or the receiver's namespace.
    bool openAtSender(UdpSocket& sock) const { return openIn(a_, sock); }
    bool openAtReceiver(UdpSocket& sock) const { return openIn(b_, sock); }
    static Endpoint receiver(std::uint16_t port) {
        Endpoint ep;
        ep.Fam = FamIPv4;
        ep.IP = {192, 168, 203, 2};
        ep.Port = port;
        return ep;
    }

private:
    static constexpr const char* kSender = "192.168.203.1";
    static constexpr const char* kReceiver = "192.168.203.2";
    static bool openIn(const test::Netns& ns, UdpSocket& sock) {
        const test::EnterNetns inside(ns);
        return inside.ok() && sock.open() && sock.bindAny();
    }
    test::Netns a_{"narrow-a"};
    test::Netns b_{"narrow-b"};
    bool ok_ = false;
    std::string failed_;
};

struct RefusedRuns {
    const char* name;
    bool checksumOffload;
    std::size_t length;  // of each run's datagrams
    friend void PrintTo(const RefusedRuns& c, std::ostream* out) { *out << c.name; }
};

class RefusedSegmentation : public ::testing::TestWithParam<RefusedRuns> {};

// Runs the system refuses to segment (EMSGSIZE or EINVAL where a datagram
// is larger than the path's MTU, EIO where the device does not offload the
// checksum) go again datagram by datagram, which the system then sends,
// fragmenting each that is too large: every datagram arrives, in order.
TEST_P(RefusedSegmentation, EveryDatagramStillArrives) {
    const RefusedRuns& c = GetParam();
    NarrowPath path(c.checksumOffload);
    if (!path.ok()) ORVIX_SKIP_OR_FAIL("needs root, network namespaces, veth pairs and ethtool: " << path.failure());
    UdpSocket sock, receiver;
    ASSERT_TRUE(path.openAtSender(sock));
    ASSERT_TRUE(path.openAtReceiver(receiver));
    receiver.setReceiveBuffer(1 << 22);
    const Endpoint to = NarrowPath::receiver(receiver.localPort());

    // Three runs, each ended by a shorter datagram, and lone ones between.
    std::vector<std::vector<std::uint8_t>> want;
    for (std::uint32_t run = 0; run < 3; ++run) {
        for (int i = 0; i < 8; ++i) want.emplace_back(c.length, std::uint8_t(want.size()));
        want.emplace_back(c.length / 2, std::uint8_t(want.size()));
        want.emplace_back(40, std::uint8_t(want.size()));
    }
    std::vector<UdpSocket::Outgoing> out;
    for (std::size_t i = 0; i < want.size(); ++i) {
        std::memcpy(want[i].data(), &i, sizeof(std::uint32_t));
        out.push_back({to, want[i].data(), want[i].size()});
    }
    sock.sendBatch(out.data(), out.size());

    std::vector<std::vector<std::uint8_t>> got;
    std::vector<std::uint8_t> buf(65535);
    WakeSignal wake;
    while (got.size() < want.size() && waitForInput(receiver, wake, 5000) == WaitResult::Readable) {
        std::size_t length = 0;
        Endpoint from;
        int code = 0;
        while (receiver.receive(buf.data(), buf.size(), length, from, code) == UdpSocket::RecvResult::Datagram)
            got.emplace_back(buf.begin(), buf.begin() + std::ptrdiff_t(length));
    }
    std::size_t same = 0;
    while (same < got.size() && same < want.size() && got[same] == want[same]) ++same;
    EXPECT_EQ(same, want.size()) << got.size() << " of " << want.size()
                                 << " datagrams arrived; the first one missing or unlike the one sent is number "
                                 << same << " (" << want[std::min(same, want.size() - 1)].size() << " bytes)";
}

INSTANTIATE_TEST_SUITE_P(
    NarrowPaths, RefusedSegmentation,
    ::testing::Values(RefusedRuns{"AboveTheMtu", true, 1400}, RefusedRuns{"WithoutChecksumOffload", false, 1000},
                      RefusedRuns{"AboveTheMtuWithoutChecksumOffload", false, 1400}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvix
