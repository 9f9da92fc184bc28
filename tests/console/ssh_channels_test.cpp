// The console's channel rules, frame by frame: a real loopback client on
// one side, frames recorded and handed in by the test on the other, and a
// clock that the test moves.
#include "console/ssh_channels.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <numeric>
#include <mutex>
#include <string>
#include <thread>

#include "station/board/ssh_admission.h"
#include "station/board/ssh_frames.h"
#include "tests/common/client_silence_cases.h"
#include "tests/console/channel_test_support.h"
#include "tests/console/fake_board.h"
#include "tests/console/nobody_connections.h"
#include "tests/console/temp_dir.h"

namespace orvix::console::testing {
namespace {

constexpr std::uint64_t kBoard = 0x02a1b2c3d4e5ULL;
using std::chrono::milliseconds;

class ChannelRules : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(listener.listen("127.0.0.1", 0, error)) << error;
    }
    void TearDown() override {
        channels.shutdown();
        for (int fd : clients) ::close(fd);
    }

    // A connected client and its channel id.
    std::pair<std::uint32_t, int> open() {
        const int fd = connectLoopback(listener.port());
        EXPECT_GE(fd, 0);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        clients.push_back(fd);
        std::string error;
        auto conn = listener.accept(error);
        EXPECT_TRUE(conn) << error;
        return {channels.adopt(std::move(conn)), fd};
    }
    void deliver(const Bytes& frame, std::uint64_t from = kBoard) {
        const Bytes d = sshDatagram(frame);
        channels.onDatagram(from, d.data(), d.size());
    }
    // Opens a channel and lets the board accept it.
    std::pair<std::uint32_t, int> openAccepted(std::uint32_t window = sshBuf) {
        auto [id, fd] = open();
        deliver(sshOpenOkFrame(id, 1, window));
        return {id, fd};
    }
    // An accepted channel whose client has spoken once, as ssh does first,
    // and then only listens.
    std::pair<std::uint32_t, int> openSpoken() {
        auto [id, fd] = openAccepted();
        EXPECT_EQ(::send(fd, "S", 1, 0), 1);
        EXPECT_TRUE(waitUntil([&] { return !sender.ofKind(sshData).empty(); }));
        return {id, fd};
    }
    static std::string readSome(int fd, std::size_t want) {
        std::string out;
        char buf[4096];
        while (out.size() < want) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    // True when the client sees the end of the stream (or a reset).
    static bool seesEnd(int fd) {
        char c;
        return ::recv(fd, &c, 1, 0) <= 0;
    }

    LogCapture log;
    RecordingSender sender;
    ManualClock clock;
    std::atomic<std::uint64_t> board{kBoard};
    TcpListener listener;
    SshChannels channels{sender, [this] { return board.load(); }, clock.fn()};
    std::vector<int> clients;
};

TEST_F(ChannelRules, ConnectionBeforeABoardIsChosenIsRefused) {
    board = 0;
    auto [id, fd] = open();
    EXPECT_EQ(id, 0u);
    EXPECT_TRUE(seesEnd(fd));
    EXPECT_TRUE(sender.frames().empty());
    EXPECT_TRUE(log.has("борт ещё не найден в сети — соединение отклонено"));
}

TEST_F(ChannelRules, OpenGoesOutWithIdsInAcceptOrder) {
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(open().first);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3}));
    const std::vector<Bytes> expected = {sshOpenFrame(1), sshOpenFrame(2), sshOpenFrame(3)};
    EXPECT_EQ(sender.frames(), expected);
    for (std::uint64_t to : sender.targets()) EXPECT_EQ(to, kBoard);
    EXPECT_EQ(log.countContaining("канал 1: клиент 127.0.0.1:"), 1);
    EXPECT_EQ(log.countContaining("→ борт 02:a1:b2:c3:d4:e5"), 3);
}

TEST_F(ChannelRules, UnansweredOpenIsResentThenResetAfterFiveSeconds) {
    auto [id, fd] = open();
    sender.clear();
    clock.advance(milliseconds(299));
    channels.tick();
    EXPECT_TRUE(sender.frames().empty());
    clock.advance(milliseconds(1));
    channels.tick();
    EXPECT_EQ(sender.frames(), std::vector<Bytes>{sshOpenFrame(id)});
    clock.advance(milliseconds(4700));  // 5000 ms: not yet more than 5 s
    channels.tick();
    EXPECT_EQ(channels.liveChannels(), 1u);
    sender.clear();
    clock.advance(milliseconds(1));
    channels.tick();
    EXPECT_EQ(sender.frames(), std::vector<Bytes>{sshRstFrame(id)});
    EXPECT_EQ(channels.liveChannels(), 0u);
    EXPECT_TRUE(seesEnd(fd));
    EXPECT_TRUE(log.has("канал 1 закрыт (борт молчит)"));
}

TEST_F(ChannelRules, FirstOpenOkIsAnsweredAndStartsTheData) {
    auto [id, fd] = open();
    ASSERT_EQ(::send(fd, "abc", 3, 0), 3);
    // Nothing is cut while the window is 0 (no OpenOk yet), also once the
    // reader has taken the bytes.
    ASSERT_TRUE(waitUntil([&, fd = fd] { return peerHasReadAll(fd); }));
    EXPECT_EQ(sender.frames(), std::vector<Bytes>{sshOpenFrame(id)});
    sender.clear();
    deliver(sshOpenOkFrame(id, 1, sshBuf));
    // The answer, and the data now that the window is open; the reader may
    // still be handing its bytes over, so the data may come from its task.
    ASSERT_TRUE(waitUntil([&] { return sender.frames().size() >= 2; }));
    const Bytes abc = {'a', 'b', 'c'};
    std::vector<Bytes> got = sender.frames();
    std::sort(got.begin(), got.end());
    std::vector<Bytes> expected = {sshAckFrame(id, 0, sshBuf), sshDataFrame(id, 1, abc.data(), 3)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(log.has("канал 1: борт принял соединение"));
    // A second OpenOk is an Ack only: no answer.
    sender.clear();
    deliver(sshOpenOkFrame(id, 2, sshBuf));
    EXPECT_TRUE(sender.frames().empty());
}

TEST_F(ChannelRules, BoardDataReachesTheClientInOrderOnly) {
    auto [id, fd] = openAccepted();
    sender.clear();
    const Bytes one = {'1', '1'};
    const Bytes two = {'2', '2'};
    deliver(sshDataFrame(id, 1, two.data(), two.size()));  // early: dropped
    deliver(sshDataFrame(id, 0, one.data(), one.size()));
    deliver(sshDataFrame(id, 0, one.data(), one.size()));  // repeat: dropped
    deliver(sshDataFrame(id, 1, two.data(), two.size()));
    EXPECT_EQ(readSome(fd, 4), "1122");
    // Each frame is answered with the next sequence wanted: 0 for the early
    // one, 1 for the first and its repeat, 2 for the second. The writer's
    // own acks after it wrote to the client may fall in between, so the
    // acks are checked as a rising sequence rather than by position.
    ASSERT_TRUE(waitUntil([&] {
        const auto acks = sender.ofKind(sshAck);
        SshFrame last;
        return acks.size() >= 4 &&
               parseSshFrame(acks.back().data(), acks.back().size(), last) == SshParse::Ok &&
               last.number == 2;
    }));
    std::vector<std::uint32_t> numbers;
    for (const Bytes& ack : sender.ofKind(sshAck)) {
        SshFrame f;
        ASSERT_EQ(parseSshFrame(ack.data(), ack.size(), f), SshParse::Ok);
        numbers.push_back(f.number);
    }
    EXPECT_EQ(numbers.front(), 0u);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    EXPECT_GE(std::count(numbers.begin(), numbers.end(), 1u), 2);
    EXPECT_EQ(numbers.back(), 2u);
}

TEST_F(ChannelRules, EmptyDataFrameAdvancesTheSequenceOnly) {
    auto [id, fd] = openAccepted();
    sender.clear();
    deliver(sshDataFrame(id, 0, nullptr, 0));
    EXPECT_EQ(sender.frames(), std::vector<Bytes>{sshAckFrame(id, 1, sshBuf)});
}

struct LiveCase {
    const char* name;
    Bytes frame;                 // for channel 1
    std::vector<Bytes> answer;   // what the console sends back
    bool channelStays;
};

TEST_F(ChannelRules, FramesOnALiveChannelGetTheirAnswers) {
    const Bytes x = {'x'};
    const std::vector<LiveCase> cases = {
        {"four bytes", {sshData, 0, 0, 0}, {}, true},
        {"data of 8", {sshData, 0, 0, 0, 1, 0, 0, 0}, {}, true},
        {"ack of 12", {sshAck, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, {}, true},
        {"kind 3", {3, 0, 0, 0, 1}, {sshRstFrame(1)}, true},
        {"kind 0", {0, 0, 0, 0, 1}, {sshRstFrame(1)}, true},
        {"kind 1", sshOpenFrame(1), {sshRstFrame(1)}, true},
        {"kind 200", {200, 0, 0, 0, 1}, {sshRstFrame(1)}, true},
        {"ping", sshPingFrame(1), {sshAckFrame(1, 0, sshBuf)}, true},
        {"stale fin", sshFinFrame(1, 5), {sshAckFrame(1, 0, sshBuf)}, true},
        {"rst", sshRstFrame(1), {}, false},
    };
    // Each case on a fresh engine of its own, so one case cannot leak into the next.
    for (const LiveCase& c : cases) {
        RecordingSender rec;
        SshChannels engine{rec, [] { return kBoard; }, clock.fn()};
        const int fd = connectLoopback(listener.port());
        std::string error;
        auto conn = listener.accept(error);
        ASSERT_TRUE(conn) << error;
        const std::uint32_t id = engine.adopt(std::move(conn));
        ASSERT_EQ(id, 1u);
        Bytes ok = sshDatagram(sshOpenOkFrame(1, 1, sshBuf));
        engine.onDatagram(kBoard, ok.data(), ok.size());
        rec.clear();
        const Bytes d = sshDatagram(c.frame);
        engine.onDatagram(kBoard, d.data(), d.size());
        EXPECT_EQ(rec.frames(), c.answer) << c.name;
        EXPECT_EQ(engine.liveChannels(), c.channelStays ? 1u : 0u) << c.name;
        engine.shutdown();
        ::close(fd);
    }
    EXPECT_GE(log.countContaining("закрыт (Rst от борта)"), 1);
}

struct UnknownCase {
    const char* name;
    Bytes frame;
    bool rst;
};

TEST_F(ChannelRules, FramesForNoLiveChannelGetRstOnlyWhereDue) {
    const Bytes x = {'x'};
    const std::vector<UnknownCase> cases = {
        {"data", sshDataFrame(9, 0, x.data(), 1), true},
        {"data of 6 bytes", {sshData, 0, 0, 0, 9, 0}, true},
        {"openok", sshOpenOkFrame(9, 1, sshBuf), true},
        {"openok of 12", {sshOpenOk, 0, 0, 0, 9, 0, 0, 0, 1, 0, 4, 0}, false},
        {"ack", sshAckFrame(9, 1, sshBuf), false},
        {"fin", sshFinFrame(9, 0), false},
        {"rst", sshRstFrame(9), false},
        {"ping", sshPingFrame(9), false},
        {"kind 3", {3, 0, 0, 0, 9}, true},
        {"kind 9", {9, 0, 0, 0, 9}, true},
        {"open", sshOpenFrame(9), true},
    };
    for (const UnknownCase& c : cases) {
        sender.clear();
        deliver(c.frame);
        const std::vector<Bytes> want = c.rst ? std::vector<Bytes>{sshRstFrame(9)} : std::vector<Bytes>{};
        EXPECT_EQ(sender.frames(), want) << c.name;
    }
}

TEST_F(ChannelRules, FramesFromAnotherDeviceAreDropped) {
    auto [id, fd] = openAccepted();
    sender.clear();
    const Bytes x = {'x'};
    deliver(sshDataFrame(id, 0, x.data(), 1), kBoard + 1);
    deliver(sshRstFrame(id), kBoard + 1);
    deliver({3, 0, 0, 0, 1}, kBoard + 1);
    EXPECT_TRUE(sender.frames().empty());
    EXPECT_EQ(channels.liveChannels(), 1u);
    // And a datagram of another stream from the board itself.
    Bytes video = sshDatagram(sshRstFrame(id));
    video[0] = 2;
    channels.onDatagram(kBoard, video.data(), video.size());
    EXPECT_EQ(channels.liveChannels(), 1u);
}

TEST_F(ChannelRules, WindowAdmitsWholeChunksOnly) {
    auto [id, fd] = openAccepted(2000);
    sender.clear();
    const std::string data(2500, 'w');
    ASSERT_EQ(::send(fd, data.data(), data.size(), 0), 2500);
    ASSERT_TRUE(waitUntil([&, fd = fd] { return !sender.ofKind(sshData).empty() && peerHasReadAll(fd); }));
    channels.tick();  // the pass finds nothing more that fits
    std::vector<Bytes> sent = sender.ofKind(sshData);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), sshDataHeaderSize + sshChunk);
    // A larger window lets the rest go: one chunk of 1200 and one of 100.
    deliver(sshAckFrame(id, 2, 4000));
    ASSERT_TRUE(waitUntil([&] { return sender.ofKind(sshData).size() >= 3; }));
    sent = sender.ofKind(sshData);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].size(), sshDataHeaderSize + 1200);
    EXPECT_EQ(sent[2].size(), sshDataHeaderSize + 100);
}

// Payload bytes of the Data frames among `frames`, by sequence number.
std::map<std::uint32_t, Bytes> dataBySeq(const std::vector<Bytes>& frames) {
    std::map<std::uint32_t, Bytes> out;
    for (const Bytes& frame : frames) {
        SshFrame f;
        if (parseSshFrame(frame.data(), frame.size(), f) == SshParse::Ok && f.kind == sshData)
            out[f.number] = Bytes(f.payload, f.payload + f.payloadLength);
    }
    return out;
}

std::size_t payloadBytes(const std::map<std::uint32_t, Bytes>& frames) {
    std::size_t total = 0;
    for (const auto& entry : frames) total += entry.second.size();
    return total;
}

// A board that offers the largest window and never acknowledges must not
// make the console hold (and resend every round) more than its own buffer.
TEST_F(ChannelRules, BoardWindowIsTakenOnlyUpToTheConsolesBuffer) {
    auto [id, fd] = open();
    // More than the buffer, written before the board answers: the reader
    // fills its pending buffer and leaves the rest with the system.
    const std::size_t total = sshBuf + 20 * sshChunk;
    Bytes data(total);
    for (std::size_t i = 0; i < total; ++i) data[i] = static_cast<std::uint8_t>(i % 251);
    std::atomic<std::size_t> written{0};
    std::thread writer([fd = fd, &data, &written] {
        while (written < data.size()) {
            const ssize_t n = ::send(fd, data.data() + written, data.size() - written, MSG_NOSIGNAL);
            if (n <= 0) return;
            written += static_cast<std::size_t>(n);
        }
    });
    // What the console's reader has taken from the connection: written by
    // the client, neither waiting to leave nor waiting to be read.
    const auto taken = [&, fd = fd] {
        int unsent = 0;
        const std::size_t sent = written;
        if (::ioctl(fd, SIOCOUTQ, &unsent) != 0) return std::size_t{0};
        const long unread = peerUnread(fd);
        if (unread < 0) return std::size_t{0};
        return sent - std::min(sent, static_cast<std::size_t>(unsent) + static_cast<std::size_t>(unread));
    };
    ASSERT_TRUE(waitUntil([&] { return taken() >= sshBuf; }));
    writer.join();

    // Open, the buffer's worth goes out, no more. The reader may still hold
    // its last read, taken from the connection but not yet queued, and send
    // it (and what it reads after) once it queues it: so what is in flight
    // is awaited to come within a chunk of the buffer, then held to it.
    sender.clear();
    deliver(sshOpenOkFrame(id, 1, 0xFFFFFFFFu));
    std::map<std::uint32_t, Bytes> first;
    ASSERT_TRUE(waitUntil([&] {
        first = dataBySeq(sender.ofKind(sshData));
        return payloadBytes(first) > sshBuf - sshChunk;
    }));
    EXPECT_LE(payloadBytes(first), sshBuf);

    // A round of resends is what is held: every frame in flight again, and
    // no more than the buffer.
    sender.clear();
    clock.advance(sshRTO);
    channels.tick();
    const auto resent = dataBySeq(sender.ofKind(sshData));
    EXPECT_LE(payloadBytes(resent), sshBuf);
    for (const auto& [seq, bytes] : first) EXPECT_EQ(resent.count(seq), 1u) << "frame " << seq << " not resent";

    // Acknowledged, the rest follows in order (sent by the frame handler or
    // by the reader as it takes more), never more than the buffer ahead.
    std::map<std::uint32_t, Bytes> all = first;
    const auto bytesFrom = [&](std::uint32_t seq) {
        std::size_t ahead = 0;
        for (auto it = all.lower_bound(seq); it != all.end(); ++it) ahead += it->second.size();
        return ahead;
    };
    while (payloadBytes(all) < total) {
        const std::uint32_t next = all.rbegin()->first + 1;
        deliver(sshAckFrame(id, next, 0xFFFFFFFFu));
        ASSERT_TRUE(waitUntil([&] {
            all = dataBySeq(sender.ofKind(sshData));
            all.insert(first.begin(), first.end());
            return all.rbegin()->first >= next;
        }));
        EXPECT_LE(bytesFrom(next), sshBuf);
    }
    Bytes joined;
    for (const auto& entry : all) joined.insert(joined.end(), entry.second.begin(), entry.second.end());
    EXPECT_EQ(joined, data);
}

TEST_F(ChannelRules, AcksAreTakenOnlyOnceOpenAndNeverBeyondWhatWasSent) {
    auto [id, fd] = open();
    sender.clear();
    deliver(sshAckFrame(id, 1, sshBuf));  // before open: ignored, window too
    ASSERT_EQ(::send(fd, "hello", 5, 0), 5);
    ASSERT_TRUE(waitUntil([&, fd = fd] { return peerHasReadAll(fd); }));
    EXPECT_TRUE(sender.ofKind(sshData).empty());
    deliver(sshOpenOkFrame(id, 0, sshBuf));  // acks nothing: Open stays unacknowledged
    ASSERT_TRUE(waitUntil([&] { return sender.ofKind(sshData).size() == 1; }));
    sender.clear();
    clock.advance(sshRTO);
    channels.tick();
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    std::vector<Bytes> again = {sshOpenFrame(id), sshDataFrame(id, 1, hello.data(), 5)};
    EXPECT_EQ(sender.frames(), again);
    // An ack far above the next seq acknowledges everything sent.
    deliver(sshAckFrame(id, 1000, sshBuf));
    sender.clear();
    clock.advance(sshRTO);
    channels.tick();
    EXPECT_TRUE(sender.frames().empty());
}

TEST_F(ChannelRules, FullReceiveQueueDropsTheFrameAndAcksTheOldSequence) {
    // The client never reads, so once the socket buffers are full the
    // queue fills up to its limit.
    auto [id, fd] = openAccepted();
    const Bytes chunk(sshChunk, 0x42);
    SshFrame ack;
    bool dropped = false;
    for (std::uint32_t seq = 0; seq < 60000 && !dropped; ++seq) {
        sender.clear();
        deliver(sshDataFrame(id, seq, chunk.data(), chunk.size()));
        const std::vector<Bytes> acks = sender.answersOfKind(sshAck);
        ASSERT_EQ(acks.size(), 1u);
        ASSERT_EQ(parseSshFrame(acks[0].data(), acks[0].size(), ack), SshParse::Ok);
        if (ack.number == seq) {
            dropped = true;
            EXPECT_LT(ack.window, sshChunk);  // the queue had no room for it
        } else {
            ASSERT_EQ(ack.number, seq + 1);
        }
    }
    EXPECT_TRUE(dropped);
    EXPECT_EQ(channels.liveChannels(), 1u);
}

TEST_F(ChannelRules, FinClosesOnceEverythingBeforeItIsDelivered) {
    auto [id, fd] = openAccepted();
    const std::string payload(100000, 'f');
    std::uint32_t seq = 0;
    for (std::size_t at = 0; at < payload.size(); at += sshChunk, ++seq) {
        const std::size_t n = std::min(sshChunk, payload.size() - at);
        deliver(sshDataFrame(id, seq, reinterpret_cast<const std::uint8_t*>(payload.data()) + at, n));
    }
    deliver(sshFinFrame(id, seq));
    EXPECT_EQ(readSome(fd, payload.size() + 1), payload);  // then the end of stream
    // The channel leaves the registry before its closing line is written.
    ASSERT_TRUE(waitUntil([&] {
        return channels.liveChannels() == 0 && log.has("канал 1 закрыт (борт закрыл канал)");
    }));
    EXPECT_EQ(sender.ofKind(sshRst), std::vector<Bytes>{sshRstFrame(id)});
}

TEST_F(ChannelRules, SilentBoardIsGivenUpAfterThirtySecondsAndPingedMeanwhile) {
    auto [id, fd] = openSpoken();
    sender.clear();
    clock.advance(milliseconds(9999));
    channels.tick();
    EXPECT_TRUE(sender.ofKind(sshPing).empty());
    clock.advance(milliseconds(1));
    channels.tick();
    EXPECT_EQ(sender.ofKind(sshPing), std::vector<Bytes>{sshPingFrame(id)});
    clock.advance(milliseconds(20000));
    channels.tick();
    EXPECT_EQ(channels.liveChannels(), 1u);
    clock.advance(milliseconds(1));
    channels.tick();
    EXPECT_EQ(channels.liveChannels(), 0u);
    EXPECT_EQ(sender.ofKind(sshRst), std::vector<Bytes>{sshRstFrame(id)});
    EXPECT_TRUE(log.has("канал 1 закрыт (борт молчит)"));
}

TEST_F(ChannelRules, BoardThatAnswersPingsKeepsAnIdleChannel) {
    auto [id, fd] = openSpoken();
    for (int i = 0; i < 10; ++i) {
        clock.advance(milliseconds(10000));
        channels.tick();
        deliver(sshAckFrame(id, 2, sshBuf));  // the board's answer to the Ping
    }
    EXPECT_EQ(channels.liveChannels(), 1u);
}

// A client that never speaks (tests/common/client_silence_cases.h).
class ChannelSilence : public ChannelRules, public ::testing::WithParamInterface<orvix::testing::ClientSilenceCase> {};

TEST_P(ChannelSilence, ClosesAChannelWhoseClientNeverSpoke) {
    const orvix::testing::ClientSilenceCase c = GetParam();
    auto [id, fd] = open();
    if (c.speaksBeforeOpenOk) {
        EXPECT_EQ(::send(fd, "S", 1, 0), 1);
    }
    deliver(sshOpenOkFrame(id, 1, sshBuf));
    if (c.speaksAfterOpenOk) {
        EXPECT_EQ(::send(fd, "S", 1, 0), 1);
    }
    if (c.speaksBeforeOpenOk || c.speaksAfterOpenOk) {
        ASSERT_TRUE(waitUntil([&] { return !sender.ofKind(sshData).empty(); }));
    }
    clock.advance(sshClientSilence);
    channels.tick();
    EXPECT_EQ(channels.liveChannels(), 1u);
    clock.advance(milliseconds(1));
    channels.tick();
    EXPECT_EQ(channels.liveChannels(), c.closed ? 0u : 1u);
    EXPECT_EQ(log.has("канал " + std::to_string(id) + " закрыт (клиент молчит)"), c.closed);
    EXPECT_EQ(sender.ofKind(sshRst).size(), c.closed ? 1u : 0u);
    if (c.closed) {
        EXPECT_TRUE(seesEnd(fd));
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, ChannelSilence, ::testing::ValuesIn(orvix::testing::kClientSilenceCases),
                         [](const auto& info) { return orvix::testing::clientSilenceName(info.param); });

// Connections taken by the accept loop as orvssh runs it, from the test's
// own user and from nobody.
class ChannelAdmission : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(listener.listen("127.0.0.1", 0, error)) << error;
        acceptTask = std::thread([this] { channels.acceptLoop(listener); });
    }
    void TearDown() override {
        listener.close();
        if (acceptTask.joinable()) acceptTask.join();
        channels.shutdown();
        for (int fd : clients) ::close(fd);
    }
    // The id of the channel of every Open sent so far, in order.
    std::vector<std::uint32_t> opened() const {
        std::vector<std::uint32_t> ids;
        for (const Bytes& f : sender.ofKind(sshOpen)) {
            SshFrame frame;
            if (parseSshFrame(f.data(), f.size(), frame) == SshParse::Ok) ids.push_back(frame.id);
        }
        return ids;
    }
    // A client of the test's own user, once its channel's Open went out;
    // its channel id.
    std::uint32_t connectOwn() {
        const std::size_t before = opened().size();
        clients.push_back(connectLoopback(listener.port()));
        EXPECT_GE(clients.back(), 0);
        EXPECT_TRUE(waitUntil([&] { return opened().size() > before; }));
        return opened().empty() ? 0 : opened().back();
    }

    TempDir dir;
    LogCapture log;
    RecordingSender sender;
    ManualClock clock;
    TcpListener listener;
    SshChannels channels{sender, [] { return kBoard; }, clock.fn()};
    std::thread acceptTask;
    std::vector<int> clients;
};

// nobody holds its share of the cap and is refused past it, with a line
// naming whose channels are live; at a full cap the operator's connection
// takes the place of nobody's youngest channel; at a cap the operator's
// own channels fill, the operator's next connection waits and gets the
// first place that frees.
TEST_F(ChannelAdmission, AnotherUserHoldsItsShareAndYieldsToTheOperatorsConnections) {
    NobodyConnections nobody(dir, listener.port(), 10);
    ASSERT_TRUE(nobody.holding()) << "nobody's connections did not start";
    const std::string nobodyText = "пользователь nobody (uid 65534)";
    const std::string share = std::to_string(sshOtherUserShare);
    ASSERT_TRUE(waitUntil([&] {
        return log.countContaining("отклонено соединение — " + nobodyText + ": у пользователя уже " + share +
                                   " канала из 16; каналы держат: " + nobodyText + " — " + share) > 0;
    }));
    EXPECT_EQ(channels.liveChannels(), sshOtherUserShare);
    const std::vector<std::uint32_t> nobodys = opened();
    ASSERT_EQ(nobodys.size(), sshOtherUserShare);

    for (std::size_t i = sshOtherUserShare; i < sshMaxChannels; ++i) connectOwn();
    EXPECT_EQ(channels.liveChannels(), sshMaxChannels);
    for (std::size_t i = nobodys.size(); i-- > 0;) {
        const std::string yielding = std::to_string(nobodys[i]);
        connectOwn();
        EXPECT_TRUE(log.has("каналов 16 — канал " + yielding + " (" + nobodyText +
                            ") уступает место соединению пользователя консоли"));
        EXPECT_TRUE(log.has("канал " + yielding + " закрыт (уступил место пользователю консоли)"));
        EXPECT_EQ(channels.liveChannels(), sshMaxChannels);
    }

    // Every channel is the operator's now: the next connection waits.
    const std::size_t opens = opened().size();
    clients.push_back(connectLoopback(listener.port()));
    ASSERT_TRUE(waitUntil(
        [&] { return log.has("каналов 16 — новые соединения ждут, пока не закроется какой-нибудь канал"); }));
    EXPECT_EQ(opened().size(), opens);
    ::shutdown(clients.front(), SHUT_RDWR);
    EXPECT_TRUE(waitUntil([&] { return opened().size() == opens + 1; }));
    EXPECT_EQ(channels.liveChannels(), sshMaxChannels);
}

TEST_F(ChannelRules, ClientLeavingResetsTheChannel) {
    auto [id, fd] = openAccepted();
    ::shutdown(fd, SHUT_WR);
    // The channel leaves the registry first, then sends its Rst, then logs.
    ASSERT_TRUE(waitUntil([&] {
        return channels.liveChannels() == 0 && log.has("канал 1 закрыт (клиент отключился)");
    }));
    EXPECT_EQ(sender.ofKind(sshRst), std::vector<Bytes>{sshRstFrame(id)});
}

TEST_F(ChannelRules, RstFromTheBoardClosesWithoutAnswer) {
    auto [id, fd] = openAccepted();
    sender.clear();
    deliver(sshRstFrame(id));
    EXPECT_EQ(channels.liveChannels(), 0u);
    EXPECT_TRUE(seesEnd(fd));
    EXPECT_TRUE(sender.ofKind(sshRst).empty());
    EXPECT_TRUE(log.has("канал 1 закрыт (Rst от борта)"));
}

TEST_F(ChannelRules, ShutdownResetsEveryChannelWithoutLogLines) {
    auto a = openAccepted();
    auto b = openAccepted();
    sender.clear();
    channels.shutdown();
    std::vector<Bytes> rsts = sender.ofKind(sshRst);
    std::sort(rsts.begin(), rsts.end());
    EXPECT_EQ(rsts, (std::vector<Bytes>{sshRstFrame(a.first), sshRstFrame(b.first)}));
    EXPECT_EQ(log.countContaining("закрыт ("), 0);
    EXPECT_TRUE(seesEnd(a.second));
    EXPECT_TRUE(seesEnd(b.second));
    // Connections after shutdown are refused.
    EXPECT_EQ(open().first, 0u);
}

TEST_F(ChannelRules, RefusedSendIsLoggedAndTheFrameResent) {
    sender.refuse(true);
    auto [id, fd] = open();
    EXPECT_TRUE(log.has("⚠️ не ушло борту: engine: bad datagram destination"));
    sender.refuse(false);
    sender.clear();
    clock.advance(sshRTO);
    channels.tick();
    EXPECT_EQ(sender.frames(), std::vector<Bytes>{sshOpenFrame(id)});
}

// A sender that holds the first Data frame the test's own thread hands
// over (as the engine's thread does when an Ack opens the window) and, while
// it holds it, lets the client send more, then waits for a Data frame from
// another task, up to a bound: the moment at which the reader, with bytes
// and room, races the frame handler.
class RacingSender : public DatagramSender {
public:
    explicit RacingSender(std::function<void()> whileHolding) : whileHolding_(std::move(whileHolding)) {}
    void arm() {
        std::lock_guard<std::mutex> lock(mu_);
        holder_ = std::this_thread::get_id();
        armed_ = true;
    }
    bool held() const {
        std::lock_guard<std::mutex> lock(mu_);
        return held_;
    }
    bool sendDatagram(std::uint64_t, const std::uint8_t* data, std::size_t length) override {
        Bytes frame(data + 1, data + length);
        const bool isData = frame[0] == sshData;
        bool hold = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            hold = armed_ && isData && std::this_thread::get_id() == holder_;
            if (hold) armed_ = false;
            held_ = held_ || hold;
        }
        if (hold) {
            whileHolding_();
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait_for(lock, std::chrono::seconds(2), [this] { return otherData_; });
        }
        std::lock_guard<std::mutex> lock(mu_);
        frames_.push_back(std::move(frame));
        if (isData && std::this_thread::get_id() != holder_) {
            otherData_ = true;
            cv_.notify_all();
        }
        return true;
    }
    // The seqs of the Data frames in the order they were handed over, and
    // their payload bytes.
    std::vector<std::uint32_t> dataSeqs(std::size_t* bytes = nullptr) const {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<std::uint32_t> seqs;
        if (bytes) *bytes = 0;
        for (const Bytes& f : frames_) {
            SshFrame parsed;
            if (f[0] != sshData || parseSshFrame(f.data(), f.size(), parsed) != SshParse::Ok) continue;
            seqs.push_back(parsed.number);
            if (bytes) *bytes += parsed.payloadLength;
        }
        return seqs;
    }

private:
    std::function<void()> whileHolding_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::thread::id holder_;
    bool armed_ = false;
    bool held_ = false;
    bool otherData_ = false;
    std::vector<Bytes> frames_;
};

TEST(ChannelSendOrder, FramesReachTheSenderInTheOrderTheyWereNumbered) {
    LogCapture log;
    TcpListener listener;
    std::string error;
    ASSERT_TRUE(listener.listen("127.0.0.1", 0, error)) << error;
    const int fd = connectLoopback(listener.port());
    ASSERT_GE(fd, 0);
    const Bytes more(sshChunk, 0x33);
    RacingSender sender([&] { ASSERT_EQ(::send(fd, more.data(), more.size(), 0), ssize_t(more.size())); });
    SshChannels channels{sender, [] { return kBoard; }};
    auto conn = listener.accept(error);
    ASSERT_TRUE(conn) << error;
    const std::uint32_t id = channels.adopt(std::move(conn));
    const auto deliver = [&](const Bytes& frame) {
        const Bytes d = sshDatagram(frame);
        channels.onDatagram(kBoard, d.data(), d.size());
    };
    // Open with no room: the client's first three chunks wait in the
    // reader's pending bytes (two at least are there once it has read all).
    deliver(sshOpenOkFrame(id, 1, 0));
    const Bytes first(3 * sshChunk, 0x11);
    ASSERT_EQ(::send(fd, first.data(), first.size(), 0), ssize_t(first.size()));
    ASSERT_TRUE(waitUntil([&] { return peerHasReadAll(fd); }));
    // The Ack that opens the window: this thread cuts the pending bytes
    // and is held on its first frame while the reader gets one more chunk.
    sender.arm();
    deliver(sshAckFrame(id, 1, sshBuf));
    ASSERT_TRUE(sender.held());
    std::size_t bytes = 0;
    ASSERT_TRUE(waitUntil([&] {
        sender.dataSeqs(&bytes);
        return bytes == first.size() + more.size();
    }));
    const std::vector<std::uint32_t> seqs = sender.dataSeqs();
    std::vector<std::uint32_t> numbered(seqs.size());
    std::iota(numbered.begin(), numbered.end(), 1u);
    EXPECT_EQ(seqs, numbered);
    channels.shutdown();
    ::close(fd);
}

}  // namespace
}  // namespace orvix::console::testing
