// Replays and forgeries sent at a real engine from a socket of the test's
// own, as anyone on the path (or anyone holding the network key) can send
// them: none of them may break the engine's live session with the board.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "overlay/protocol/crypto.h"
#include "overlay/protocol/keys.h"
#include "overlay/protocol/sealing.h"
#include "tests/overlay/engine/peer_fixture.h"
#include "tests/peers/common/peer_socket.h"

namespace orvix::test {
namespace {

constexpr auto kWait = 15s;

// A socket on a loopback address of its own, standing for the attacker.
struct Outsider {
    Outsider() {
        std::uint32_t address = 0;
        std::string error;
        EXPECT_TRUE(sock.bindRandomLoopback(0, address, error)) << error;
    }
    PeerSocket sock;
};

class PeerReplay : public PeerFixture {
protected:
    // The board initiates toward the engine and the first datagram has
    // crossed: the engine answers punches as the responder.
    void establish() {
        CoordinatorSettings s;
        s.heartbeatIntervalSec = 1;
        startCoordinator(s);
        ASSERT_TRUE(connectRecording());
        startBoard(true);
        ASSERT_TRUE(engineKnowsBoard());
        ASSERT_TRUE(board->sendDatagram(engine.deviceId(), Bytes{1, 'a'}));
        ASSERT_TRUE(waitUntil([&] { return inbox.size() == 1; }, kWait));
    }

    // Sends a datagram from the board and waits for the engine's handler.
    bool crosses(std::uint8_t tag) {
        const std::size_t before = inbox.size();
        if (!board->sendDatagram(engine.deviceId(), Bytes{1, tag})) return false;
        return waitUntil([&] { return inbox.size() > before; }, kWait);
    }

    Endpoint engineEndpoint() const {
        auto view = board->peer(engine.deviceId());
        return view ? view->endpoint : Endpoint{};
    }
};

struct OldPunchCase {
    const char* name;
    // The packet the board sent in an earlier exchange (its salt was seen),
    // or one from before the live exchange that never reached the engine
    // (a salt never seen, an older Timestamp).
    bool capturedEarlier;
};

class OldPunchInit : public PeerReplay, public ::testing::WithParamInterface<OldPunchCase> {};

// A new punch from the board renews the session; an old one sent again by
// someone else is refused and the renewed session keeps working.
TEST_P(OldPunchInit, CannotResetTheLiveSession) {
    ASSERT_NO_FATAL_FAILURE(establish());
    const std::uint64_t id = engine.deviceId();
    // A genuine new exchange with fresh salts renews the session.
    const auto renew = [&] {
        const std::uint64_t derived = board->peer(id)->sessionsDerived;
        board->restartExchange(id);
        return board->waitFor(
            [&] {
                auto view = board->peer(id);
                return view && view->established && view->sessionsDerived > derived;
            },
            kWait);
    };
    // The board knows the engine's key from the first exchange on, so the
    // packets of the second carry the punch tag a pinned peer needs.
    ASSERT_TRUE(renew());
    ASSERT_TRUE(crosses('b'));
    const std::vector<Bytes> earlier = board->punchInitsSent(id);
    ASSERT_FALSE(earlier.empty());
    const Bytes unsent = board->unsentPunchInit(id, 30s);
    ASSERT_FALSE(unsent.empty());
    ASSERT_TRUE(renew());
    ASSERT_TRUE(crosses('c'));

    Outsider outsider;
    outsider.sock.sendTo(engineEndpoint(), GetParam().capturedEarlier ? earlier.back() : unsent);
    // Sent after the replay, so the engine handles it after the replay.
    EXPECT_TRUE(crosses('d'));
    EXPECT_TRUE(logs.has("punch: old PunchInit refused, session kept: " + formatMac(board->deviceId())));
    auto row = peerRow(engine, board->deviceId());
    ASSERT_TRUE(row.has_value());
    EXPECT_TRUE(row->Established);
}

INSTANTIATE_TEST_SUITE_P(Replays, OldPunchInit,
                         ::testing::Values(OldPunchCase{"CapturedFromAnEarlierExchange", true},
                                           OldPunchCase{"KeptFromReachingTheEngine", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A PunchInit from an invented device id with invented keys and no tag,
// sealed under the network's MAC key as any member could seal it.
Bytes forgedPunchInit(const Keys& keys, std::uint32_t networkId, std::uint64_t src, std::uint64_t dst) {
    PunchInit m;
    const Bytes salt = randomBytes(SaltSize);
    const Bytes eph = randomBytes(32);
    const Bytes st = randomBytes(32);
    if (salt.size() != SaltSize || eph.size() != 32 || st.size() != 32) return {};
    std::copy(salt.begin(), salt.end(), m.Salt.begin());
    std::copy(eph.begin(), eph.end(), m.EphPub.begin());
    std::copy(st.begin(), st.end(), m.StaticPub.begin());
    m.HasKeys = true;
    m.Timestamp = static_cast<std::uint64_t>(unixSeconds());
    const Header h = newHeader(TypePunchInit, networkId, src, dst);
    const Bytes body = sealHmac(keys.MacKey, h, m.marshal());
    return body.empty() ? Bytes{} : buildPacket(h, body);
}

// Counts the times a file of one folder is put in place by a rename. A
// thread of its own reads the events as they come: the system merges equal
// events that wait unread.
class RenameWatch {
public:
    RenameWatch(const std::string& dir, std::string name) : name_(std::move(name)) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) return;
        if (::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO) < 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        reader_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) > 0) drain();
            }
            drain();
        });
    }
    ~RenameWatch() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Renames onto the name seen so far.
    int count() {
        std::this_thread::yield();
        std::lock_guard<std::mutex> lock(mu_);
        return count_;
    }

private:
    void drain() {
        alignas(inotify_event) char buf[16384];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return;
            std::lock_guard<std::mutex> lock(mu_);
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                if (ev->len > 0 && name_ == ev->name) ++count_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    }

    int fd_ = -1;
    std::string name_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex mu_;
    int count_ = 0;
};

// Anyone with the network key can punch from ids of their own making.
// Each such punch may bring a record and a pin, but the table stays
// bounded (the coordinator's peers are never the ones given up), a pin
// only such a punch made goes with its record, pins are written in batches
// instead of once each, and the board stays pinned with its session
// working throughout.
TEST_F(PeerReplay, PunchFloodFromInventedIdsIsBounded) {
    // The pin lines are rate-limited per time window; a slow run (a loaded
    // machine, a sanitizer) spans more windows, so the bound counts them.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(establish());
    // Peer lists by generation, as current coordinators send them: no
    // heartbeat answer prunes the table behind the flood's back.
    coordinator->setAckPeers(AckPeers::Generation);
    RenameWatch writes(state.path(), "peers.known");
    ASSERT_TRUE(writes.ok());
    const Keys keys = deriveNetworkKeys(coordinator->password(), coordinator->networkId());
    const std::uint64_t own = engine.deviceId();

    // Larger ids than the engine's: it answers each as the responder, so
    // every answer tells that the engine has taken that punch.
    constexpr int kForged = 1500;
    constexpr int kBurst = 100;
    Outsider outsider;
    const Endpoint target = engineEndpoint();
    int sent = 0, answered = 0;
    Bytes answer;
    Endpoint from;
    for (std::uint64_t src = own + 1; sent < kForged; ++src) {
        ASSERT_EQ(src >> 40, 2u);
        if (src == board->deviceId()) continue;
        outsider.sock.sendTo(target, forgedPunchInit(keys, coordinator->networkId(), src, own));
        if (++sent % kBurst != 0) continue;
        // Each burst is taken before the next goes, so none is lost to a full buffer.
        const auto until = std::chrono::steady_clock::now() + kWait;
        while (answered < sent && std::chrono::steady_clock::now() < until) {
            if (!outsider.sock.wait(100ms)) continue;
            while (outsider.sock.receive(answer, from)) ++answered;
        }
        ASSERT_EQ(answered, sent);
    }

    const EngineStatus status = engine.status();
    EXPECT_LE(status.Peers.size(), 1024u);
    EXPECT_TRUE(peerRow(engine, board->deviceId()).has_value());
    EXPECT_TRUE(crosses('z'));
    // The board's key is still pinned: a punch in its name with another key
    // is refused, and its session goes on.
    outsider.sock.sendTo(target, forgedPunchInit(keys, coordinator->networkId(), board->deviceId(), own));
    EXPECT_TRUE(crosses('y'));
    EXPECT_TRUE(logs.has("peer identity key changed — punch отклонён: " + formatMac(board->deviceId())));

    // Pins stay within the table's bound, in a handful of writes rather than one each.
    engine.stop();
    // The last batch is written at stop; its rename is seen within a pass
    // of the watch's reader.
    ASSERT_TRUE(waitUntil([&] { return writes.count() >= 1; }, kWait));
    const int written = writes.count();
    EXPECT_LT(written, 30);
    struct stat st {};
    ASSERT_EQ(::stat(state.file("peers.known").c_str(), &st), 0);
    const std::size_t pins = (static_cast<std::size_t>(st.st_size) - 37) / 40;
    EXPECT_GE(pins, 1u);
    EXPECT_LE(pins, 1024u);
    // The engine shows at most 5 pin lines in a window of 10 s and then one
    // line counting the rest; a window opens at most every 10 s of the run.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const std::size_t windows = static_cast<std::size_t>(elapsed / 10s) + 1;
    const std::size_t pinLines = logs.count("peers.known: закреплён ключ 0");
    const std::size_t suppressedLines = logs.count("peers.known: закреплён ключ:");
    EXPECT_LE(pinLines, 5 * windows) << windows << " windows";
    EXPECT_LE(suppressedLines, windows) << windows << " windows";
    EXPECT_EQ(logs.count("peers.known: закреплён ключ"), pinLines + suppressedLines);
}

}  // namespace
}  // namespace orvix::test
