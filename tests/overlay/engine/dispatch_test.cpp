// Receive dispatch by packet type and sender, the heartbeat's peer paths as
// they go on the wire, and the peer rows of the status snapshot.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "overlay/engine/engine_impl.h"
#include "overlay/protocol/crypto.h"
#include "overlay/protocol/ids.h"
#include "tests/overlay/engine/coordinator_socket.h"

namespace orvix {
namespace {

using namespace std::chrono_literals;

Endpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    Endpoint ep;
    ep.Fam = FamIPv4;
    ep.IP = {a, b, c, d};
    ep.Port = port;
    return ep;
}

struct SenderCase {
    // Becomes the suffix of the test's name, so it has to be unique in the suite and made of
    // letters, digits and underscores.
    const char* name;
    Endpoint from;
    bool handled;
};

class CoordinatorTypesBySender : public ::testing::TestWithParam<SenderCase> {};

// A coordinator-only type is handled only from the coordinator's address
// and port; a wrong tag then shows that it was looked at.
TEST_P(CoordinatorTypesBySender, RegisterOkOnlyFromTheCoordinator) {
    Engine::Impl impl;
    impl.keys.MacKey = randomBytes(32);
    impl.srv = v4(127, 0, 0, 1, 3457);
    Header h = newHeader(TypeRegisterOk, 7, 0, 1);
    Bytes payload(8, 0);
    payload.resize(8 + TagSize, 0x55);  // a tag that does not verify
    const Bytes packet = buildPacket(h, payload);
    impl.handleDatagram(packet.data(), packet.size(), GetParam().from);
    const auto lines = impl.drainLog();
    // An equality and not a plain expectation, so it works both ways: the mismatch line must be
    // there for the coordinator and must be absent for the other senders. The empty check comes
    // first because a dropped packet may leave no line to index.
    EXPECT_EQ(!lines.empty() && lines[0] == "register-ok: hmac mismatch", GetParam().handled);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, CoordinatorTypesBySender,
    ::testing::Values(SenderCase{"coordinator", v4(127, 0, 0, 1, 3457), true},
                      SenderCase{"other_port", v4(127, 0, 0, 1, 3458), false},
                      SenderCase{"other_address", v4(127, 0, 0, 2, 3457), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EngineDispatch, DirectoryFromAPeerIsDropped) {
    Engine::Impl impl;
    impl.srv = v4(127, 0, 0, 1, 3457);
    const Bytes key = randomBytes(32);
    ASSERT_TRUE(impl.s2c.init(key));
    Session coordinator;
    ASSERT_TRUE(coordinator.init(key));
    // Without a handler no answer is queued at all, and the drop below would not show what caused
    // it.
    impl.setDirectoryHandler([](const std::vector<DeviceInfo>&) {});
    auto answer = [&] {
        DirectoryOk ok;
        const Bytes plain = ok.marshal();
        Header h = newHeader(TypeDirectoryOk, 7, 0, 1);
        const Bytes sealed = coordinator.encrypt(h, plain.data(), plain.size());
        return buildPacket(h, sealed);
    };
    Bytes packet = answer();
    // This packet is sealed with the right key, so the sender's address is the one thing that can
    // have it refused.
    impl.handleDatagram(packet.data(), packet.size(), v4(192, 168, 1, 9, 40000));
    EXPECT_TRUE(impl.pendingCalls.empty());
    // Sealed anew, so the second attempt does not depend on what became of the first packet.
    packet = answer();
    impl.handleDatagram(packet.data(), packet.size(), v4(127, 0, 0, 1, 3457));
    EXPECT_EQ(impl.pendingCalls.size(), 1u);
}

TEST(EngineDispatch, ShortAndForeignDatagramsAreDroppedSilently) {
    Engine::Impl impl;
    impl.srv = v4(127, 0, 0, 1, 3457);
    // Sent from the coordinator's own address, so it is the content and not the sender that gets
    // these dropped: 3 bytes, 36 zero bytes and 100 bytes of 0x4f.
    for (const Bytes& junk : {Bytes{1, 2, 3}, Bytes(36, 0), Bytes(100, 0x4f)})
        impl.handleDatagram(junk.data(), junk.size(), impl.srv);
    EXPECT_TRUE(impl.drainLog().empty());
}

TEST(EngineHeartbeat, PathsNameEstablishedPeersDirectOrRelayed) {
    Engine::Impl impl;
    // Has to come before sendHeartbeat: its constructor opens the engine's socket and sets
    // impl.srv, the address the heartbeat goes to.
    test::CoordinatorSocket coordinator(impl);
    const Bytes key = randomBytes(32);
    ASSERT_TRUE(impl.c2s.init(key));

    // Taken before the heartbeat is built, so the ages can only grow until then. Peer 1 has a
    // second to spare before it reaches 15 s, and peer 2 is already a millisecond past it.
    const SteadyTime now = steadyNow();
    // The id serves as both the map key and the peer's MAC, and the map takes ownership of the
    // peer.
    auto add = [&](std::uint64_t id, bool established, SteadyTime direct) {
        auto p = std::make_unique<Engine::Impl::Peer>();
        p->MAC = id;
        p->established = established;
        p->lastDirectRecv = direct;
        impl.peers[id] = std::move(p);
    };
    add(1, true, now - 14 * kSecond);              // heard directly 14 s ago
    add(2, true, now - 15 * kSecond - kMillisecond); // 15 s ago: relayed
    add(3, true, 0);                                // never directly
    add(4, false, now);                             // no session: not reported
    impl.bytesIn = 11;
    impl.pktsIn = 2;
    impl.sendHeartbeat();

    const auto sent = coordinator.next();
    ASSERT_TRUE(sent.has_value());
    Packet p;
    ASSERT_TRUE(parsePacket(sent->data(), sent->size(), p));
    EXPECT_EQ(p.Header.Type, TypeHeartbeat);
    Session opener;
    // A separate session with the same key opens the heartbeat, so the check covers what really
    // went out on the wire.
    ASSERT_TRUE(opener.init(key));
    Bytes plain;
    ASSERT_TRUE(opener.decrypt(p.Header, p.Payload.data(), p.Payload.size(), plain));
    Heartbeat hb;
    ASSERT_TRUE(Heartbeat::parse(plain.data(), plain.size(), hb));
    EXPECT_EQ(hb.BytesIn, 11u);
    EXPECT_EQ(hb.PacketsIn, 2u);
    // Collected in a map so that the order of the reported paths does not matter.
    std::map<std::uint64_t, int> paths;
    for (const auto& path : hb.Paths) paths[path.MAC] = path.Path;
    // Path 1 is direct and 2 is relayed. Comparing the whole map also shows that peer 4, which has
    // no session, was left out.
    EXPECT_EQ(paths, (std::map<std::uint64_t, int>{{1, 1}, {2, 2}, {3, 2}}));
}

// Nothing goes to an address of the overlay network through the underlay,
// except the coordinator itself.
TEST(EngineSend, NothingToTheOverlayRangeButTheCoordinator) {
    Engine::Impl impl;
    ASSERT_TRUE(impl.sock.open());
    ASSERT_TRUE(impl.sock.bindAny());
    UdpSocket coordinator, other;
    ASSERT_TRUE(coordinator.open() && coordinator.bindAny());
    ASSERT_TRUE(other.open() && other.bindAny());
    impl.srv = v4(127, 0, 0, 1, coordinator.localPort());
    // Puts the whole loopback range into the overlay, so both receiving sockets have overlay
    // addresses and only the coordinator's is exempt.
    impl.setOverlay("127.0.0.0/8");
    const Bytes packet(40, 1);
    impl.sendTo(v4(127, 0, 0, 1, other.localPort()), packet);
    impl.sendTo(impl.srv, packet);
    WakeSignal wake;
    EXPECT_EQ(waitForInput(coordinator, wake, 2000), WaitResult::Readable);
    // The datagram for this socket would have been sent before the coordinator's, which has
    // already arrived, so a short wait is enough to show that it was held back.
    EXPECT_EQ(waitForInput(other, wake, 200), WaitResult::TimedOut);
    // With the range cleared the same send arrives, which shows that the silence before came from
    // the range check and not from a socket that cannot be reached.
    impl.ov = 0;
    impl.sendTo(v4(127, 0, 0, 1, other.localPort()), packet);
    EXPECT_EQ(waitForInput(other, wake, 2000), WaitResult::Readable);
}

// The wait tells whether the wake signal was raised even when a datagram
// wins, so the engine lowers the signal only then and never loses a stop.
TEST(EngineWait, ReportsTheWakeSignalBesideADatagram) {
    UdpSocket sock, sender;
    ASSERT_TRUE(sock.open() && sock.bindAny());
    ASSERT_TRUE(sender.open() && sender.bindAny());
    WakeSignal wake;
    // Starts as true so that the first check shows the wait writes false, and does not merely
    // leave the variable alone.
    bool woken = true;
    EXPECT_EQ(waitForInput(sock, wake, -1, 50, &woken), WaitResult::TimedOut);
    EXPECT_FALSE(woken);

    wake.raise();
    EXPECT_EQ(waitForInput(sock, wake, -1, 2000, &woken), WaitResult::Woken);
    EXPECT_TRUE(woken);
    // Not lowered by the wait itself: the next wait still sees it.
    EXPECT_EQ(waitForInput(sock, wake, -1, 2000, &woken), WaitResult::Woken);
    sender.sendTo(v4(127, 0, 0, 1, sock.localPort()), Bytes(8, 1).data(), 8);
    // The datagram and the signal are both pending now. The result names the datagram, and only
    // woken still tells of the signal.
    EXPECT_EQ(waitForInput(sock, wake, -1, 2000, &woken), WaitResult::Readable);
    EXPECT_TRUE(woken);
    wake.clear();
    // The datagram was never taken out of the socket, so the wait is still Readable, while clear()
    // has lowered the signal.
    EXPECT_EQ(waitForInput(sock, wake, -1, 2000, &woken), WaitResult::Readable);
    EXPECT_FALSE(woken);
}

// One batch receive takes every waiting datagram, each whole in its own
// slot with its own sender, and says WouldBlock once none is left.
TEST(EngineReceive, BatchKeepsEachDatagramAndSender) {
    UdpSocket sock, first, second;
    ASSERT_TRUE(sock.open() && sock.bindAny());
    ASSERT_TRUE(first.open() && first.bindAny());
    ASSERT_TRUE(second.open() && second.bindAny());
    const Endpoint to = v4(127, 0, 0, 1, sock.localPort());
    // Lengths from 1 to 65000 bytes, each with its own fill, and the first sender again after the
    // second, so a mixed-up slot, length or sender shows.
    const std::vector<std::pair<UdpSocket*, Bytes>> sent = {
        {&first, Bytes(1, 7)}, {&second, Bytes(1200, 8)}, {&first, Bytes(65000, 9)}};
    for (const auto& [from, bytes] : sent) from->sendTo(to, bytes.data(), bytes.size());

    constexpr std::size_t kSlot = 65535;
    Bytes buf(4 * kSlot);
    UdpSocket::Received got[4];
    std::size_t total = 0;
    int code = 0;
    WakeSignal wake;
    // One batch may bring fewer datagrams than were sent, so each round continues behind the last.
    // After one datagram the next round writes from byte 65535 of buf and from got[1], with room
    // for 3 more.
    while (total < sent.size() && waitForInput(sock, wake, 2000) == WaitResult::Readable) {
        std::size_t count = 0;
        ASSERT_EQ(sock.receiveBatch(buf.data() + total * kSlot, kSlot, 4 - total, got + total,
                                    count, code),
                  UdpSocket::RecvResult::Datagram);
        total += count;
    }
    ASSERT_EQ(total, sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        // Both senders are on loopback, so the port is what tells them apart.
        EXPECT_EQ(got[i].sender.Port, sent[i].first->localPort());
        ASSERT_EQ(got[i].length, sent[i].second.size());
        // This socket was not asked to take runs together, so a slot holds one datagram and its
        // segment size is its full length.
        EXPECT_EQ(got[i].segment, got[i].length);
        EXPECT_EQ(Bytes(buf.begin() + std::ptrdiff_t(i * kSlot),
                        buf.begin() + std::ptrdiff_t(i * kSlot + got[i].length)),
                  sent[i].second);
    }
    // Starts at 9 so that the 0 below has to have been written by the call.
    std::size_t count = 9;
    EXPECT_EQ(sock.receiveBatch(buf.data(), kSlot, 4, got, count, code),
              UdpSocket::RecvResult::WouldBlock);
    EXPECT_EQ(count, 0u);
}

// Runs that a sender put out segmented come into one slot each, with the
// size of their datagrams, from an IPv4 and a dual-stack receiver alike;
// cut at that size the slots give every datagram whole, in order, with its
// sender.
TEST(EngineReceive, RunsOfOneSenderComeTogetherAndSplitIntoTheirDatagrams) {
    for (const bool dualStack : {false, true}) {
        SCOPED_TRACE(dualStack ? "dual-stack" : "IPv4");
        UdpSocket sock, first, second;
        ASSERT_TRUE(sock.open(dualStack) && sock.bindAny());
        ASSERT_TRUE(first.open() && first.bindAny());
        ASSERT_TRUE(second.open() && second.bindAny());
        // The whole plan, 77 datagrams with 41690 bytes, is sent before the first receive, so the
        // socket has to hold all of it at once. A dropped datagram would leave taken shorter than
        // want.
        sock.setReceiveBuffer(1 << 21);
        sock.receiveRunsTogether();
        const Endpoint to = v4(127, 0, 0, 1, sock.localPort());
        // A number of datagrams of equal length that one socket sends in a single batch.
        struct Run {
            UdpSocket* from;
            std::size_t count;
            std::size_t length;
        };
        const std::vector<Run> plan = {{&first, 40, 66}, {&first, 1, 20}, {&second, 1, 1200},
                                       {&first, 30, 1250}, {&second, 5, 66}};
        std::vector<std::pair<std::uint16_t, Bytes>> want;
        // Runs from 1 to 77 without wrapping, so no two datagrams have the same content and a
        // swapped pair would be noticed.
        std::uint8_t fill = 0;
        for (const Run& r : plan) {
            std::vector<Bytes> bytes;
            for (std::size_t i = 0; i < r.count; ++i) bytes.emplace_back(r.length, ++fill);
            // Holds only pointers into bytes, which therefore has to stay alive and unchanged
            // until sendBatch returns.
            std::vector<UdpSocket::Outgoing> out;
            for (const Bytes& b : bytes) {
                out.push_back({to, b.data(), b.size()});
                want.emplace_back(r.from->localPort(), b);
            }
            r.from->sendBatch(out.data(), out.size());
        }

        constexpr std::size_t kSlot = 65535;
        constexpr std::size_t kSlots = 8;
        Bytes buf(kSlots * kSlot);
        UdpSocket::Received got[kSlots];
        std::vector<std::pair<std::uint16_t, Bytes>> taken;
        std::size_t slotsUsed = 0;
        int code = 0;
        WakeSignal wake;
        // Each round may reuse buf from its start, because the datagrams are copied into taken
        // before the next receive. If some never come, the wait runs out and the comparison below
        // reports them.
        while (taken.size() < want.size() && waitForInput(sock, wake, 5000) == WaitResult::Readable) {
            std::size_t count = 0;
            ASSERT_EQ(sock.receiveBatch(buf.data(), kSlot, kSlots, got, count, code),
                      UdpSocket::RecvResult::Datagram);
            slotsUsed += count;
            for (std::size_t i = 0; i < count; ++i) {
                // A segment size of 0 would keep the loop below from ever advancing.
                ASSERT_GT(got[i].segment, 0u);
                // A slot with the 40 datagrams of 66 bytes is 2640 long and is cut at 0, 66 and so
                // on up to 2574. The last piece may be shorter: with the 20-byte datagram joined
                // on, the length would be 2660 and the cut at 2640 would take min(66, 20) = 20
                // bytes.
                for (std::size_t at = 0; at < got[i].length; at += got[i].segment) {
                    const auto begin = buf.begin() + std::ptrdiff_t(i * kSlot + at);
                    taken.emplace_back(got[i].sender.Port,
                                       Bytes(begin, begin + std::ptrdiff_t(std::min(got[i].segment, got[i].length - at))));
                }
            }
        }
        EXPECT_EQ(taken, want);
        // The plan has five runs, so one slot each makes 5 and the limit leaves one to spare.
        // Datagrams that came singly would need 77.
        EXPECT_LE(slotsUsed, 6u) << "of " << want.size() << " datagrams";
    }
}

TEST(EngineStatusRows, PeerRowsShowAddressesPathAndEndpoint) {
    Engine::Impl impl;
    // A peer known only by name and addresses. Its endpoint, path and last receive time are never
    // set, so those columns must come out empty.
    auto far = std::make_unique<Engine::Impl::Peer>();
    far->MAC = 0x020000000001;
    far->Name = "board-1";
    // The highest byte is the first octet: 0x0a4d0002 is 10.77.0.2.
    far->IPs = {0x0a4d0002, 0x0a4d0003, 0x0a4d0004};
    // std::move is only a cast here. The assignment empties far after far->MAC has been read for
    // the key, so far must not be used below.
    impl.peers[far->MAC] = std::move(far);
    auto near = std::make_unique<Engine::Impl::Peer>();
    near->MAC = 0x020000000002;
    near->endpoint = v4(192, 168, 1, 20, 40000);
    near->path = 2;
    near->established = true;
    near->lastRecv = steadyNow();
    impl.peers[near->MAC] = std::move(near);

    const EngineStatus s = impl.status();
    ASSERT_EQ(s.Peers.size(), 2u);
    // Rows are told apart by their MAC, so the test does not depend on their order.
    for (const PeerStatus& row : s.Peers) {
        if (row.MAC == "02:00:00:00:00:01") {
            EXPECT_EQ(row.Name, "board-1");
            EXPECT_EQ(row.IPs, "10.77.0.2,10.77.0.3,10.77.0.4");
            EXPECT_EQ(row.Endpoint, "");
            EXPECT_EQ(row.Path, "");
            EXPECT_EQ(row.LastRecv, "");
            EXPECT_FALSE(row.Established);
        } else {
            EXPECT_EQ(row.MAC, "02:00:00:00:00:02");
            EXPECT_EQ(row.Endpoint, "192.168.1.20:40000");
            EXPECT_EQ(row.Path, "relay");
            // The text depends on the moment of the call, so it is only checked for being there.
            EXPECT_FALSE(row.LastRecv.empty());
            EXPECT_TRUE(row.Established);
        }
    }
}

}  // namespace
}  // namespace orvix
