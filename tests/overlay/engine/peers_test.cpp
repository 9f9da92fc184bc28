// The engine against a test board on loopback: the first datagram rides a
// punch campaign in either role and comes back to the handler, the relay
// takes over when the board hears no direct packet, a pinned key that
// changes is refused until the coordinator's key list heals it, a silent
// peer goes stale and is punched again, and two engines talk to each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "overlay/engine/engine_impl.h"
#include "overlay/engine/udp_socket.h"
#include "overlay/protocol/ids.h"
#include "tests/overlay/engine/peer_fixture.h"

namespace orvix::test {
namespace {

constexpr auto kWait = 45s;

CoordinatorSettings fastBeat(bool relay = true) {
    CoordinatorSettings s;
    s.heartbeatIntervalSec = 1;
    s.relayEnabled = relay;
    return s;
}

class FirstDatagram : public PeerFixture, public ::testing::WithParamInterface<bool> {};

// The engine has no session when the program sends; the datagram waits,
// the peer is punched (by the engine as initiator, or by the board after a
// wake), and the echo reaches the handler over the direct path.
TEST_P(FirstDatagram, RidesACampaignAndIsEchoedToTheHandler) {
    const bool boardInitiates = GetParam();
    startCoordinator(fastBeat());
    ASSERT_TRUE(connectRecording());
    TestBoard& b = startBoard(boardInitiates);
    ASSERT_TRUE(engineKnowsBoard());

    const Bytes hello = {1, 'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(send(b.deviceId(), hello));
    ASSERT_TRUE(waitUntil([&] { return inbox.size() == 1; }, kWait));
    const auto got = inbox.items().at(0);
    EXPECT_EQ(got.from, b.deviceId());
    EXPECT_EQ(got.data, hello);

    ASSERT_EQ(b.datagrams().size(), 1u);
    EXPECT_FALSE(b.datagrams()[0].viaRelay);
    auto view = b.peer(engine.deviceId());
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->root, "x25519");
    EXPECT_EQ(view->initiator, boardInitiates);

    auto row = peerRow(engine, b.deviceId());
    ASSERT_TRUE(row.has_value());
    EXPECT_TRUE(row->Established);
    EXPECT_EQ(row->Path, "p2p");
    EXPECT_EQ(row->Endpoint, b.endpoint().toString());
    EXPECT_EQ(row->Name, "Rover");
    EXPECT_EQ(row->PktsSent, 1u);
    EXPECT_EQ(row->PktsRecv, 1u);
    EXPECT_EQ(row->BytesSent, hello.size());
    EXPECT_EQ(row->BytesRecv, hello.size());
    EXPECT_EQ(row->RelayPkts, 0u);
    EXPECT_FALSE(row->LastRecv.empty());
    // Datagram-only mode leaves the engine-wide outgoing counters alone.
    const EngineStatus s = engine.status();
    EXPECT_EQ(s.PacketsOut, 0u);
    EXPECT_EQ(s.PacketsIn, 1u);
    EXPECT_EQ(s.BytesIn, hello.size());
}

INSTANTIATE_TEST_SUITE_P(Roles, FirstDatagram, ::testing::Bool(),
                         [](const auto& info) {
                             return std::string(info.param ? "BoardInitiates" : "EngineInitiates");
                         });

class RelayedBoard : public PeerFixture, public ::testing::WithParamInterface<bool> {};

// A board whose direct path is blocked both ways is still reached: the punch and
// every datagram go through the relay, and the status says so.
TEST_P(RelayedBoard, IsReachedThroughTheRelay) {
    startCoordinator(fastBeat());
    ASSERT_TRUE(connectRecording());
    TestBoard& b = startBoard(GetParam());
    b.setDirectBlocked(true);
    ASSERT_TRUE(engineKnowsBoard());

    // The session is set up before the datagrams go: without one they would
    // wait in the engine's queue for the wake, the initiator's next punch
    // tick and its second try (the first has no relay copy), nearly the
    // queue's 3 s even on an idle machine, and be dropped when it took longer.
    b.connectTo(engine.deviceId());
    ASSERT_TRUE(b.waitFor(
        [&] {
            const auto view = b.peer(engine.deviceId());
            const auto row = peerRow(engine, b.deviceId());
            return view && view->established && row && row->Established;
        },
        kWait));

    for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(send(b.deviceId(), {2, i}));
    ASSERT_TRUE(waitUntil([&] { return inbox.size() == 3; }, kWait));
    for (const auto& d : b.datagrams()) EXPECT_TRUE(d.viaRelay);
    // The engine's direct packets are ignored: as initiator its first try,
    // as responder its reverse probe once data has flowed.
    EXPECT_TRUE(b.waitFor([&] { return b.counts().directIgnored >= 1; }, kWait));
    EXPECT_GE(coordinator->counts().relayed, 6u);

    auto row = peerRow(engine, b.deviceId());
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->Path, "relay");
    EXPECT_EQ(row->PktsSent, 3u);
    EXPECT_EQ(row->PktsRecv, 3u);
    EXPECT_EQ(row->RelayPkts, 6u);  // three out, three back
}

INSTANTIATE_TEST_SUITE_P(Roles, RelayedBoard, ::testing::Bool(),
                         [](const auto& info) {
                             return std::string(info.param ? "BoardInitiates" : "EngineInitiates");
                         });

// Without the relay on the coordinator the engine never asks for it: a
// board that hears only relayed packets is not reached, and the datagram
// stays queued.
TEST_F(PeerFixture, WithoutRelayNothingIsRelayed) {
    startCoordinator(fastBeat(false));
    ASSERT_TRUE(connectRecording());
    TestBoard& b = startBoard(false);
    b.setRelayOnly(true);
    ASSERT_TRUE(engineKnowsBoard());
    ASSERT_TRUE(send(b.deviceId(), {3}));
    ASSERT_TRUE(b.waitFor([&] { return b.counts().directIgnored >= 3; }, kWait));
    const auto counts = coordinator->counts();
    EXPECT_EQ(counts.relayed, 0u);
    EXPECT_EQ(counts.relayDropped, 0u);
    auto row = peerRow(engine, b.deviceId());
    ASSERT_TRUE(row.has_value());
    EXPECT_FALSE(row->Established);
    EXPECT_EQ(row->PktsSent, 0u);
    EXPECT_EQ(inbox.size(), 0u);
}

// While the board cannot be reached the datagrams wait: one older than 3 s
// is gone by the next insert, and of a burst of 70 the newest 64 are kept
// and delivered in order once a punch gets through.
TEST_F(PeerFixture, QueueKeepsTheNewestSixtyFourOfTheLastThreeSeconds) {
    startCoordinator(fastBeat());
    ASSERT_TRUE(connectRecording());
    TestBoard& b = startBoard(false);
    ASSERT_TRUE(engineKnowsBoard());
    b.setEcho(false);
    b.setSilent(true);
    ASSERT_TRUE(send(b.deviceId(), {8, 0xee}));
    std::this_thread::sleep_for(3200ms);
    for (std::uint8_t i = 0; i < 70; ++i) ASSERT_TRUE(send(b.deviceId(), {8, i}));
    b.setSilent(false);
    ASSERT_TRUE(b.waitFor([&] { return b.datagrams().size() >= 64; }, kWait));
    // One more datagram, sent once the queue has gone out, marks the end:
    // when it is there, nothing else of the queue is on its way.
    ASSERT_TRUE(send(b.deviceId(), {9}));
    auto marked = [&] {
        for (const auto& d : b.datagrams())
            if (d.data == Bytes{9}) return true;
        return false;
    };
    ASSERT_TRUE(b.waitFor(marked, kWait));
    std::vector<Bytes> queued;
    for (const auto& d : b.datagrams())
        if (d.data != Bytes{9}) queued.push_back(d.data);
    ASSERT_EQ(queued.size(), 64u);
    for (std::size_t i = 0; i < queued.size(); ++i) EXPECT_EQ(queued[i], (Bytes{8, std::uint8_t(i + 6)}));
}

// The board pinned by the first exchange presents a new key: its punches
// are refused until the coordinator's key list names the new key, and then
// the sessions follow the new key and datagrams flow again.
TEST_F(PeerFixture, ChangedPinnedKeyIsRefusedUntilTheCoordinatorListsIt) {
    startCoordinator(fastBeat());
    ASSERT_TRUE(connectRecording());
    TestBoard& b = startBoard(true);
    ASSERT_TRUE(engineKnowsBoard());
    ASSERT_TRUE(send(b.deviceId(), {4, 1}));
    ASSERT_TRUE(waitUntil([&] { return inbox.size() == 1; }, kWait));
    ASSERT_TRUE(logs.has("peers.known: закреплён ключ " + formatMac(b.deviceId())));

    b.rotateIdentity();
    // Data keeps the peer warm, so the board's keep-alive pokes carry the new key.
    ASSERT_TRUE(b.sendDatagram(engine.deviceId(), {4, 2}));
    ASSERT_TRUE(waitUntil(
        [&] { return logs.has("peer identity key changed — punch отклонён: " + formatMac(b.deviceId())); },
        kWait));

    const Bytes fresh = b.identityPublicKey();
    PeerKey entry;
    entry.MAC = b.deviceId();
    std::copy(fresh.begin(), fresh.end(), entry.StaticPub.begin());
    ASSERT_TRUE(coordinator->sendPeerKeys(engine.deviceId(), {entry}));
    ASSERT_TRUE(waitUntil(
        [&] { return logs.has("peers.known: ключ пира обновлён через координатор: " + formatMac(b.deviceId())); },
        kWait));
    // The next poke is accepted and both sides re-key under the new key.
    const std::size_t before = inbox.size();
    ASSERT_TRUE(waitUntil(
        [&] {
            send(b.deviceId(), {4, 3});
            return inbox.size() > before && inbox.items().back().data == Bytes{4, 3};
        },
        kWait));
    auto view = b.peer(engine.deviceId());
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->root, "x25519");
}

// A peer that falls silent for 30 s is reset and punched again once the
// program has something for it; the new sessions carry the next datagram.
TEST_F(PeerFixture, SilentPeerGoesStaleAndIsPunchedAgain) {
    startCoordinator(fastBeat());
    ASSERT_TRUE(connectRecording());
    TestBoard& b = startBoard(false);
    ASSERT_TRUE(engineKnowsBoard());
    ASSERT_TRUE(send(b.deviceId(), {5, 1}));
    ASSERT_TRUE(waitUntil([&] { return inbox.size() == 1; }, kWait));
    const std::string firstFP = b.peer(engine.deviceId())->keyFP;

    b.setSilent(true);
    ASSERT_TRUE(waitUntil([&] { return logs.has("peer stale, re-punching: " + formatMac(b.deviceId())); },
                          45s));
    auto row = peerRow(engine, b.deviceId());
    ASSERT_TRUE(row.has_value());
    EXPECT_FALSE(row->Established);
    EXPECT_EQ(row->Path, "");

    b.setSilent(false);
    ASSERT_TRUE(send(b.deviceId(), {5, 2}));
    ASSERT_TRUE(waitUntil([&] { return inbox.size() == 2; }, kWait));
    EXPECT_EQ(inbox.items().back().data, (Bytes{5, 2}));
    EXPECT_NE(b.peer(engine.deviceId())->keyFP, firstFP);
}

// Two engines, no board: one sends, the other answers from inside its
// handler, which runs without the engine lock and so may send at once.
TEST_F(PeerFixture, TwoEnginesExchangeDatagrams) {
    startCoordinator(fastBeat());
    ASSERT_TRUE(connectRecording());
    TempDir otherState;
    Engine other;
    std::atomic<int> answered{0};
    other.setDatagramHandler([&](std::uint64_t from, const std::uint8_t* d, std::size_t n) {
        Bytes reply(d, d + n);
        reply.push_back('!');
        if (other.sendDatagram(from, reply.data(), reply.size())) answered++;
    });
    std::string error;
    ASSERT_TRUE(other.start(configFor(*coordinator, otherState.path()), error)) << error;
    ASSERT_TRUE(waitUntil([&] { return other.status().Connected; }, kWait));
    ASSERT_TRUE(waitUntil([&] { return peerRow(engine, other.deviceId()).has_value(); }, kWait));

    for (std::uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(send(other.deviceId(), {6, i}));
    ASSERT_TRUE(waitUntil([&] { return inbox.size() == 5; }, kWait));
    const auto items = inbox.items();
    for (std::uint8_t i = 0; i < 5; ++i) {
        EXPECT_EQ(items[i].from, other.deviceId());
        EXPECT_EQ(items[i].data, (Bytes{6, i, '!'}));
    }
    EXPECT_EQ(answered.load(), 5);
    auto mine = peerRow(engine, other.deviceId());
    auto theirs = peerRow(other, engine.deviceId());
    ASSERT_TRUE(mine && theirs);
    EXPECT_EQ(mine->Path, "p2p");
    EXPECT_EQ(theirs->Path, "p2p");
    EXPECT_EQ(mine->PktsSent, theirs->PktsRecv);
    EXPECT_EQ(mine->PktsRecv, theirs->PktsSent);
    other.stop();
}

// The board got the first datagram and then `each` of every sending thread
// ({9, thread, index high, index low}), each thread's in the order of its
// indices.
void expectEachThreadInOrder(TestBoard& b, int threads, int each) {
    ASSERT_TRUE(b.waitFor([&] { return b.datagrams().size() == std::size_t(1 + threads * each); }, kWait))
        << b.datagrams().size();
    std::vector<std::vector<int>> order(threads);
    for (const auto& d : b.datagrams()) {
        if (d.data.size() == 4) order.at(d.data[1]).push_back(d.data[2] << 8 | d.data[3]);
    }
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(order[t].size(), std::size_t(each)) << t;
        for (int i = 0; i < each; ++i) ASSERT_EQ(order[t][i], i) << "thread " << t;
    }
}

// Program threads send at once, more than the outbox holds before its
// callers must send it themselves: every datagram arrives, and each
// thread's datagrams arrive in the order of its calls.
TEST_F(PeerFixture, DatagramsOfEachThreadLeaveInTheOrderOfItsCalls) {
    startCoordinator(fastBeat());
    ASSERT_TRUE(connectRecording());
    TestBoard& b = startBoard(false);
    ASSERT_TRUE(engineKnowsBoard());
    ASSERT_TRUE(send(b.deviceId(), {9, 0xff}));
    ASSERT_TRUE(waitUntil([&] { return inbox.size() == 1; }, kWait));
    b.setEcho(false);

    constexpr int kThreads = 3;
    constexpr int kEach = 400;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                send(b.deviceId(), {9, std::uint8_t(t), std::uint8_t(i >> 8), std::uint8_t(i)});
        });
    }
    for (std::thread& s : senders) s.join();
    expectEachThreadInOrder(b, kThreads, kEach);
}

// Sends on the caller's thread race the outbox the engine thread empties:
// each thread mixes the two calls, so that some of its datagrams wait in
// the outbox while the next would find the engine's lock free. Every
// datagram arrives, and each thread's in the order of its calls.
TEST_F(PeerFixture, SendsOnTheCallersThreadKeepTheOrderOfTheCalls) {
    startCoordinator(fastBeat());
    ASSERT_TRUE(connectRecording());
    TestBoard& b = startBoard(false);
    ASSERT_TRUE(engineKnowsBoard());
    ASSERT_TRUE(send(b.deviceId(), {9, 0xff}));
    ASSERT_TRUE(waitUntil([&] { return inbox.size() == 1; }, kWait));
    b.setEcho(false);

    constexpr int kThreads = 4;
    constexpr int kEach = 600;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const Bytes d{9, std::uint8_t(t), std::uint8_t(i >> 8), std::uint8_t(i)};
                // Runs of each call, of lengths that differ between threads.
                if ((i / (t + 1)) % 2 == 0)
                    engine.sendDatagramNow(b.deviceId(), d.data(), d.size());
                else
                    send(b.deviceId(), d);
            }
        });
    }
    for (std::thread& s : senders) s.join();
    expectEachThreadInOrder(b, kThreads, kEach);
}

// While the engine thread is held up outside its passes (here in the
// datagram handler, which runs without the engine's lock), a datagram
// sent with sendDatagramNow still goes out: the caller seals and sends it.
TEST_F(PeerFixture, SendNowGoesOutWhileTheEngineThreadIsHeldUp) {
    startCoordinator(fastBeat());
    // Shared with the handler: the engine thread wakes from its wait after
    // this test body has returned, and stops only in TearDown.
    struct Park {
        std::mutex mu;
        std::condition_variable cv;
        bool parked = false;
        bool released = false;
    };
    const auto park = std::make_shared<Park>();
    engine.setDatagramHandler([this, park](std::uint64_t from, const std::uint8_t* d, std::size_t n) {
        inbox.add(from, d, n);
        if (n == 2 && d[1] == 'p') {
            std::unique_lock<std::mutex> lock(park->mu);
            park->parked = true;
            park->cv.notify_all();
            park->cv.wait(lock, [&] { return park->released; });
        }
    });
    // The engine stops in TearDown only once its thread is let go.
    struct Release {
        std::shared_ptr<Park> park;
        ~Release() {
            std::lock_guard<std::mutex> lock(park->mu);
            park->released = true;
            park->cv.notify_all();
        }
    } release{park};
    std::string error;
    ASSERT_TRUE(engine.start(config(), error)) << error;
    ASSERT_TRUE(coordinator->waitFor([&] { return engine.status().Connected; }, 30s));
    TestBoard& b = startBoard(false);
    ASSERT_TRUE(engineKnowsBoard());
    b.setEcho(false);
    ASSERT_TRUE(send(b.deviceId(), {8, 's'}));
    ASSERT_TRUE(b.waitFor([&] { return b.datagrams().size() == 1; }, kWait));

    ASSERT_TRUE(b.sendDatagram(engine.deviceId(), {8, 'p'}));
    {
        std::unique_lock<std::mutex> lock(park->mu);
        ASSERT_TRUE(park->cv.wait_for(lock, kWait, [&] { return park->parked; })) << "the handler was not reached";
    }
    const Bytes now{8, 'n'};
    ASSERT_TRUE(engine.sendDatagramNow(b.deviceId(), now.data(), now.size()));
    EXPECT_TRUE(b.waitFor([&] { return b.datagrams().size() == 2; }, kWait))
        << "the datagram waited for the engine thread";
    const auto got = b.datagrams();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].data, now);
}

// While a pass holds the engine's state (here the test holds the engine's
// lock, as a pass does), sendDatagramNow does not wait for it: the call
// returns with the lock still held, and the datagram leaves after the
// pass, from the engine thread.
TEST_F(PeerFixture, SendNowDoesNotWaitForAPassThatHoldsTheEngine) {
    startCoordinator(fastBeat());
    // The engine's state itself, so that the test can hold its lock; its
    // handler's inbox outlives it.
    Inbox heard;
    Engine::Impl held;
    held.setDatagramHandler([&](std::uint64_t from, const std::uint8_t* d, std::size_t n) { heard.add(from, d, n); });
    std::string error;
    ASSERT_TRUE(held.start(config(), error)) << error;
    ASSERT_TRUE(coordinator->waitFor([&] { return held.status().Connected; }, 30s));
    const std::uint64_t id = held.ownId.load();
    TestBoard& b = startBoard(false, true, id);
    b.setEcho(false);
    ASSERT_TRUE(coordinator->waitFor(
        [&] {
            const auto peers = held.status().Peers;
            return std::any_of(peers.begin(), peers.end(),
                               [&](const PeerStatus& p) { return p.MAC == formatMac(b.deviceId()); });
        },
        30s));
    const Bytes first{8, 's'};
    ASSERT_TRUE(held.sendDatagram(b.deviceId(), first.data(), first.size()));
    ASSERT_TRUE(b.waitFor([&] { return b.datagrams().size() == 1; }, kWait));

    const Bytes now{8, 'n'};
    std::future<bool> returned;
    {
        const std::lock_guard<std::recursive_mutex> pass(held.mu);
        returned = std::async(std::launch::async,
                              [&] { return held.sendDatagramNow(b.deviceId(), now.data(), now.size()); });
        // A call that returns at all while the lock is held did not wait for
        // it; the bound only keeps a failing case from hanging.
        EXPECT_EQ(returned.wait_for(10s), std::future_status::ready) << "the call waited for the pass";
        EXPECT_EQ(b.datagrams().size(), 1u) << "sent while the pass held the engine";
    }
    EXPECT_TRUE(returned.get());
    EXPECT_TRUE(b.waitFor([&] { return b.datagrams().size() == 2; }, kWait)) << "not sent after the pass";
    const auto got = b.datagrams();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].data, now);
    held.stop();
}

// Forged datagrams sent to one port from several threads, in batches of
// differing lengths (so that none is kept together with another on the
// way), as fast as the system takes them, until the flood ends.
class Flood {
public:
    Flood(const Endpoint& to, const std::vector<Bytes>& forged, int threads) : forged_(forged) {
        for (int t = 0; t < threads; ++t) {
            senders_.emplace_back([this, to] {
                UdpSocket sock;
                if (!sock.open() || !sock.bindAny()) return;
                std::vector<UdpSocket::Outgoing> batch;
                for (const Bytes& d : forged_) batch.push_back({to, d.data(), d.size()});
                while (!stop_) {
                    sock.sendBatch(batch.data(), batch.size());
                    sent_ += batch.size();
                }
            });
        }
    }
    ~Flood() {
        stop_ = true;
        for (std::thread& t : senders_) t.join();
    }
    std::uint64_t sent() const { return sent_; }

private:
    const std::vector<Bytes> forged_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::vector<std::thread> senders_;
};

// Under a steady flood at its port the engine thread still leaves its
// receive loop: heartbeats go on reaching the coordinator and a datagram
// for a peer still goes, while the flood lasts. The flood's datagrams
// claim to come from the board, so that each costs the engine a failed
// opening and the flood outruns it.
TEST_F(PeerFixture, AFloodStarvesNeitherTheHeartbeatNorTheSends) {
    auto& coord = startCoordinator(fastBeat());
    ASSERT_TRUE(connectRecording());
    TestBoard& b = startBoard(false);
    ASSERT_TRUE(engineKnowsBoard());
    b.setEcho(false);
    ASSERT_TRUE(send(b.deviceId(), {7, 's'}));
    ASSERT_TRUE(b.waitFor([&] { return b.datagrams().size() == 1; }, kWait));
    const Endpoint port = coord.client(engine.deviceId())->endpoint;
    std::vector<Bytes> forged;
    for (std::size_t i = 0; i < 64; ++i)
        forged.push_back(buildPacket(newHeader(TypeDatagram, coord.networkId(), b.deviceId(), engine.deviceId()),
                                     Bytes(60 + i, 0x4f)));

    bool beat = false;
    bool delivered = false;
    std::uint64_t flooded = 0;
    {
        Flood flood(port, forged, 4);
        // The flood fills the engine's socket first.
        ASSERT_TRUE(coord.waitFor([&] { return flood.sent() > 100000; }, kWait));
        const auto before = coord.counts().heartbeats;
        ASSERT_TRUE(send(b.deviceId(), {7, 'f'}));
        // Heartbeats whose answers the flood crowds out still go on for
        // three intervals before the session is given up.
        beat = coord.waitFor([&] { return coord.counts().heartbeats >= before + 2; }, kWait);
        delivered = b.waitFor([&] { return b.datagrams().size() == 2; }, kWait);
        flooded = flood.sent();
    }
    EXPECT_TRUE(beat) << "no heartbeat reached the coordinator during a flood of " << flooded << " datagrams";
    EXPECT_TRUE(delivered) << "the datagram for the board did not go during the flood";
}

// A handler that replaces itself: the datagrams the engine had already taken
// for the old handler still reach it, the rest reach the new one, and
// together they are every echo, each once and in order.
TEST_F(PeerFixture, ReplacedHandlerKeepsWhatWasTakenForIt) {
    startCoordinator(fastBeat());
    Inbox before, after;
    engine.setDatagramHandler([&](std::uint64_t from, const std::uint8_t* d, std::size_t n) {
        before.add(from, d, n);
        engine.setDatagramHandler([&](std::uint64_t f, const std::uint8_t* d2, std::size_t n2) {
            after.add(f, d2, n2);
        });
    });
    std::string error;
    ASSERT_TRUE(engine.start(config(), error)) << error;
    ASSERT_TRUE(coordinator->waitFor([&] { return engine.status().Connected; }, 10s));
    TestBoard& b = startBoard(false);
    ASSERT_TRUE(engineKnowsBoard());
    b.setEcho(false);
    ASSERT_TRUE(send(b.deviceId(), {7, 0}));
    // The board answers in bursts, so that one pass takes many echoes.
    ASSERT_TRUE(b.waitFor([&] { return b.datagrams().size() == 1; }, kWait));
    constexpr int kEchoes = 200;
    for (int i = 1; i <= kEchoes; ++i)
        ASSERT_TRUE(b.sendDatagram(engine.deviceId(), {7, std::uint8_t(i >> 8), std::uint8_t(i)}));
    ASSERT_TRUE(waitUntil([&] { return before.size() + after.size() == std::size_t(kEchoes); }, kWait));
    ASSERT_GE(before.size(), 1u);
    std::vector<BoardDatagram> all = before.items();
    for (const auto& d : after.items()) all.push_back(d);
    for (int i = 1; i <= kEchoes; ++i) {
        EXPECT_EQ(all.at(std::size_t(i - 1)).data, (Bytes{7, std::uint8_t(i >> 8), std::uint8_t(i)})) << i;
    }
}

}  // namespace
}  // namespace orvix::test
