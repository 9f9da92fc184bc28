// The video bitrate hint on the link's clock: measurement windows of RTP
// packets fed as the engine's callback feeds them and closed as the poll
// closes them, the decisions read from the hint lines of the diagnostic
// log; and once end to end, from a real board's RTP to its "BCR".
#include <QFile>
#include <QRegularExpression>

#include "tests/peers/board/h264_rtp_sequence.h"
#include "tests/station/link/link_fixture.h"

namespace tarvex::test {
namespace {

constexpr quint64 kBoard = 0x020000cc0001;
constexpr qint64 kStart = 9'000'000;

struct Window {
    int packets;
    int lost;
    qint64 bytes;
};

// A hint state put in place after the warm-up; the times are how long
// before the end of the first window that follows.
struct Preset {
    int current = -1;
    qint64 hintAgo = 100000;
    qint64 raiseAgo = 100000;
    qint64 lossAgo = 100000;
};

struct Case {
    const char* name;
    int warmUp;  // clean windows of video before the case's own
    std::vector<Window> windows;
    std::vector<int> hints;  // the hints sent, in order
    Preset preset = {};
    int ceiling = 1100;
    bool connected = true;
};

// Clean video at 1000 kbit/s.
constexpr Window kClean = {100, 0, 250000};
// 10 % loss at 1000 kbit/s: the worked example's window.
constexpr Window kLossy = {180, 20, 250000};
// Clean windows at a rate whose hint (rate × 1.25) is that many kbit/s.
constexpr Window cleanAt(int rate) { return {100, 0, rate * 250LL}; }

class BitrateHint : public LinkFixture {
protected:
    void begin(const Case& c) {
        Access::reset(link);
        Access::setClock(link, [this] { return clockMs; });
        link.setActivePeer(kBoard);
        Access::setConnected(link, c.connected);
        Access::setMaxBitrate(link, c.ceiling);
        clockMs = kStart;
        seq = 0;
        firstPacket = true;
        // The first poll opens the first window.
        Access::bcrTick(link, clockMs);
    }

    // One 2 s window: its packets spread over it, the lost ones left out of
    // the sequence, closed by the poll at its end.
    void window(const Window& w) {
        const qint64 start = clockMs;
        int toSkip = w.lost;
        for (int i = 0; i < w.packets; ++i) {
            clockMs = start + (i + 1) * 2000 / (w.packets + 1);
            // A gap before the very first packet counts nothing, so the
            // gaps go before later packets, the rest before the last one.
            int skip = 0;
            if (!firstPacket && toSkip > 0) skip = i == w.packets - 1 ? toSkip : 1;
            toSkip -= skip;
            seq = (seq + skip) % 65536;
            qint64 size = w.bytes / w.packets + (i == 0 ? w.bytes % w.packets : 0);
            QByteArray rtp(static_cast<qsizetype>(size), 'r');
            rtp[0] = char(0x80);
            rtp[2] = char(seq >> 8);
            rtp[3] = char(seq & 0xff);
            Access::deliver(link, kBoard, QByteArray(1, char(2)) + rtp);
            seq = (seq + 1) % 65536;
            firstPacket = false;
        }
        clockMs = start + 2000;
        Access::bcrTick(link, clockMs);
    }

    std::vector<int> hintsLogged() const {
        static const QRegularExpression line(QStringLiteral("^bcr: потери \\d+\\.\\d% → подсказка битрейта (\\d+) кбит/с$"));
        std::vector<int> out;
        for (const QString& l : logLines()) {
            const auto m = line.match(l);
            if (m.hasMatch()) out.push_back(m.captured(1).toInt());
        }
        return out;
    }

    int seq = 0;
    bool firstPacket = true;
};

TEST_F(BitrateHint, DecidesFromLossRateCeilingAndTimers) {
    const Case cases[] = {
        {"worked example", 4, {kLossy, kLossy}, {765}},
        {"one lossy window changes nothing", 4, {kLossy, kClean}, {}},
        {"video restarted less than 8 s ago", 2, {kLossy, kLossy}, {}},
        {"video flowing for 8 s", 3, {kLossy, kLossy}, {765}},
        {"19 packets are too few", 4, {{19, 2, 250000}, {19, 2, 250000}, {19, 2, 250000}}, {}},
        {"20 packets are enough", 4, {{20, 2, 250000}, {20, 2, 250000}}, {772}},
        {"not registered", 4, {kLossy, kLossy}, {}, {}, 1100, false},
        {"exactly 3.0 % is clean", 4, {{97, 3, 250000}, {97, 3, 250000}}, {}},
        {"3.1 % twice lowers it", 4, {{969, 31, 250000}, {969, 31, 250000}}, {823}},
        {"2.9 % twice holds it", 4, {{971, 29, 250000}, {971, 29, 250000}}, {}},
        {"80 % loss lowers as 50 % does", 4, {{40, 160, 250000}, {40, 160, 250000}}, {425}},
        {"50 % loss", 4, {{40, 40, 250000}, {40, 40, 250000}}, {425}},
        {"never below 300", 4, {{40, 40, 100000}, {40, 40, 100000}}, {300}},
        {"never above the ceiling", 4, {kLossy, kLossy}, {600}, {}, 600},
        {"exactly 0.5 % holds the hint", 0, {{199, 1, 250000}}, {}, {500}},
        {"below 0.5 % raises it", 0, {{249, 1, 250000}}, {1100}, {500}},
        {"raised to the ceiling", 0, {cleanAt(2000)}, {1100}, {500}},
        {"raise of less than 10 %", 0, {cleanAt(879)}, {}, {1000}},
        {"raise of 10 %", 0, {cleanAt(880)}, {1100}, {1000}},
        {"cut of less than 10 %", 0, {cleanAt(721)}, {}, {1000}},
        {"a clean window also lowers it", 0, {cleanAt(720)}, {900}, {1000}},
        {"hints 1999 ms apart", 0, {cleanAt(880)}, {}, {1000, 1999}},
        {"hints 2000 ms apart", 0, {cleanAt(880)}, {1100}, {1000, 2000}},
        {"last raise 5999 ms ago", 0, {cleanAt(880)}, {}, {1000, 100000, 5999}},
        {"last raise 6000 ms ago", 0, {cleanAt(880)}, {1100}, {1000, 100000, 6000}},
        {"last loss 14999 ms ago", 0, {cleanAt(880)}, {}, {1000, 100000, 100000, 14999}},
        {"last loss 15000 ms ago", 0, {cleanAt(880)}, {1100}, {1000, 100000, 100000, 15000}},
        {"a lossy window raises past a fresh raise", 4, {kLossy, kLossy}, {765}, {500, 100000, 0}},
        {"no hint is raised before the first", 4, {kClean, cleanAt(2000)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(appDir.path() + "/orvix_log.txt");
        begin(c);
        for (int i = 0; i < c.warmUp; ++i) window(kClean);
        if (c.preset.current != -1) {
            const qint64 firstEnd = clockMs + 2000;
            Access::setHint(link, c.preset.current, firstEnd - c.preset.hintAgo, firstEnd - c.preset.raiseAgo,
                            firstEnd - c.preset.lossAgo);
        }
        for (const Window& w : c.windows) window(w);
        EXPECT_EQ(hintsLogged(), c.hints);
        EXPECT_EQ(Access::hint(link).current, c.hints.empty() ? c.preset.current : c.hints.back());
        if (!c.hints.empty()) {
            EXPECT_EQ(Access::hint(link).lastHintMs, clockMs);
            // The raise time moves only when a sent hint is raised.
            const bool raised = c.preset.current > 0 && c.hints.back() > c.preset.current;
            const qint64 presetRaise = clockMs - 2000 * static_cast<qint64>(c.windows.size()) + 2000 - c.preset.raiseAgo;
            if (raised) {
                EXPECT_EQ(Access::hint(link).lastRaiseMs, clockMs);
            } else if (c.preset.current > 0) {
                EXPECT_EQ(Access::hint(link).lastRaiseMs, presetRaise);
            }
        }
    }
}

TEST_F(BitrateHint, WorkedExampleLineAndTheWindowsRhythm) {
    const Case c = {"rhythm", 0, {}, {}};
    begin(c);
    // The window opened by the first poll closes no earlier than 2 s later.
    Access::bcrTick(link, kStart + 1999);
    EXPECT_EQ(Access::hint(link).windowStart, kStart);
    Access::bcrTick(link, kStart + 2000);
    EXPECT_EQ(Access::hint(link).windowStart, kStart + 2000);
    clockMs = kStart + 2000;
    for (int i = 0; i < 4; ++i) window(kClean);
    window(kLossy);
    EXPECT_EQ(Access::hint(link).lossyWindows, 1);
    window(kLossy);
    EXPECT_EQ(Access::hint(link).lossyWindows, 2);
    EXPECT_TRUE(logHas(QStringLiteral("bcr: потери 10.0% → подсказка битрейта 765 кбит/с")));
    // A window that is discarded neither counts nor resets the lossy run.
    Access::setConnected(link, false);
    window(kClean);
    EXPECT_EQ(Access::hint(link).lossyWindows, 2);
    // Choosing a board restarts the window and the counters, not the hint.
    link.setActivePeer(kBoard);
    EXPECT_EQ(Access::hint(link).windowStart, 0);
    EXPECT_EQ(Access::hint(link).current, 765);
    EXPECT_EQ(Access::video(link).expectedSeq, -1);
}

// From the board's RTP through the engine to its "BCR": the board's video
// with one packet in ten missing, the polls on the link's clock.
TEST_F(LinkFixture, BitrateHintReachesTheActiveBoard) {
    startCoordinator();
    ASSERT_TRUE(startLink());
    LinkBoard& board = addBoard("hint-board", "Hint");
    ASSERT_TRUE(reach(board));
    const quint64 station = link.ownMac();
    clockMs = 12'000'000;
    Access::setClock(link, [this] { return clockMs; });
    link.setActivePeer(board.id);
    Access::bcrTick(link, clockMs);

    orvix::test::RtpSequenceSettings settings;
    settings.packetSize = 1389;
    orvix::test::H264RtpSequence video(settings);
    const auto sink = board.board->streamSink(station, 2);
    qint64 sentPackets = 0;
    auto sendHalf = [&](int packets, int lost) {
        for (int i = 0; i < packets; ++i) {
            if (i < lost) video.skip(1);
            orvix::Bytes p = video.next();
            p.resize(1389, 0);  // the parameter sets are short
            sink(p);
        }
        sentPackets += packets;
        return waitUntil([&] { return Access::video(link).packets == sentPackets; });
    };
    auto window = [&](int lostPerHalf) {
        const qint64 start = clockMs;
        sentPackets = 0;
        clockMs = start + 500;
        if (!sendHalf(90, lostPerHalf)) return false;
        clockMs = start + 1500;
        if (!sendHalf(90, lostPerHalf)) return false;
        clockMs = start + 2000;
        Access::bcrTick(link, clockMs);
        return true;
    };
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(window(0)) << i;
    ASSERT_TRUE(window(10));
    ASSERT_TRUE(window(10));
    ASSERT_TRUE(board.board->waitFor([&] { return !board.control->bitrateHints().empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(board.control->bitrateHints(), std::vector<int>{765});
    const auto messages = board.control->receivedWithTag("BCR");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text(), "BCR765");
    EXPECT_EQ(messages[0].from, station);
}

// A board whose encoder restarts and numbers its RTP from elsewhere,
// without a pause in the video: the jump is no loss (a lossy window just
// before it stays the only one, so no hint follows), and packets really
// lost after it count in the next window.
TEST_F(LinkFixture, AnEncoderRestartWithoutAPauseIsNoLoss) {
    startCoordinator();
    ASSERT_TRUE(startLink());
    LinkBoard& board = addBoard("restart-board", "Restart");
    // One path only: a punch that completes midway would let direct packets
    // overtake relayed ones, which counts as loss.
    board.board->setDirectBlocked(true);
    ASSERT_TRUE(reach(board));
    const quint64 station = link.ownMac();
    const auto sink = board.board->streamSink(station, 2);
    struct Case {
        const char* name;
        std::uint16_t jump;  // added to the sequence number, modulo 65536
        int lostAfter;       // packets lost in each half of the window after it
    };
    const Case cases[] = {
        {"ahead", 10539, 0},
        {"behind", static_cast<std::uint16_t>(65536 - 20000), 0},
        {"ahead, then loss", 10539, 5},
        {"behind, then loss", static_cast<std::uint16_t>(65536 - 20000), 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clockMs = 15'000'000;
        Access::setClock(link, [this] { return clockMs; });
        link.setActivePeer(board.id);
        Access::bcrTick(link, clockMs);
        orvix::test::RtpSequenceSettings settings;
        settings.firstSeq = 2000;
        orvix::test::H264RtpSequence video(settings);
        qint64 sentPackets = 0;
        // Half a window of packets, `lost` of them missing, the jump (if
        // any) before the first; true once the link has counted them all.
        auto sendHalf = [&](int lost, std::uint16_t jump) {
            if (jump != 0) video.skip(jump);
            for (int i = 0; i < 90; ++i) {
                if (i < lost) video.skip(1);
                sink(video.next());
            }
            sentPackets += 90;
            return waitUntil([&] { return Access::video(link).packets == sentPackets; });
        };
        // One 2 s window; the counters as the poll at its end found them.
        auto window = [&](int lostPerHalf, std::uint16_t jump = 0) {
            const qint64 start = clockMs;
            sentPackets = 0;
            clockMs = start + 500;
            EXPECT_TRUE(sendHalf(lostPerHalf, 0));
            clockMs = start + 1500;
            EXPECT_TRUE(sendHalf(lostPerHalf, jump));
            const auto counted = Access::video(link);
            clockMs = start + 2000;
            Access::bcrTick(link, clockMs);
            return counted;
        };
        for (int i = 0; i < 4; ++i) window(0);
        EXPECT_EQ(window(10).lost, 20);
        EXPECT_EQ(Access::hint(link).lossyWindows, 1);
        EXPECT_EQ(window(0, c.jump).lost, 0);
        EXPECT_EQ(Access::hint(link).lossyWindows, 0);
        EXPECT_EQ(window(c.lostAfter).lost, 2 * c.lostAfter);
        // 10 of 190 is above 3 %.
        EXPECT_EQ(Access::hint(link).lossyWindows, c.lostAfter > 0 ? 1 : 0);
        EXPECT_EQ(Access::hint(link).current, -1);
        EXPECT_TRUE(board.control->bitrateHints().empty());
    }
    // Nothing was ever sent to the board for it.
    ASSERT_TRUE(reach(board));
    EXPECT_TRUE(board.control->receivedWithTag("BCR").empty());
}

}  // namespace
}  // namespace tarvex::test
