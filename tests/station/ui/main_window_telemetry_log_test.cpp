// What the main window writes to the run's telemetry log over two
// sessions, read back from the file by a reader of the file's layout of its
// own (not the writer's or the viewer's code): the session start, each
// board connection with its host, the link going up and down (a silent
// board, the operator's disconnect, a key change), the joystick coming and
// going with the channel records between, and each ping reply's round trip
// and board health, cut to whole numbers and clamped. Each case runs in a
// process of its own, so the log file is this window's alone.
#include <QMessageBox>
#include <QRegularExpression>

#include <algorithm>
#include <utility>

#include "station/link/orvix_link.h"
#include "station/ui/overlay_buttons.h"
#include "tests/station/input/fake_hidapi/fake_hidapi.h"
#include "tests/station/telemetry_log_reader.h"
#include "tests/station/ui/main_window_fixture.h"

namespace tarvex::test {
namespace {

QString recordLetters(const std::vector<tlog::LogRecord>& records) {
    QString s;
    for (const auto& r : records) s += tlog::letter(r);
    return s;
}

std::pair<int, int> boardValues(const tlog::LogRecord& r) {
    return {static_cast<quint8>(r.payload[0]), static_cast<quint8>(r.payload[1])};
}

class MainWindowTelemetryLog : public MainWindowFixture {
protected:
    // The run's one log file, read now; a record being written at its end
    // is left out. The case fails when the file does not read.
    std::vector<tlog::LogRecord> records(bool whole = false) {
        std::vector<tlog::LogRecord> out;
        QString error;
        if (!tlog::readRunLog(appDir.path(), out, fileName, error, !whole)) ADD_FAILURE() << error.toStdString();
        return out;
    }
    // Waits until the log holds a record that matches.
    bool waitForRecord(const std::function<bool(const tlog::LogRecord&)>& match) {
        return waitUntil([&] {
            const auto now = records();
            return std::any_of(now.begin(), now.end(), match);
        });
    }
    // The records so far as letters, and the board values, for a failure.
    std::string described() {
        const auto now = records();
        std::string out = recordLetters(now).toStdString() + "; board values:";
        for (const auto& r : now)
            if (r.type == tlog::kBoard) out += " " + std::to_string(boardValues(r).first) + "/" + std::to_string(boardValues(r).second);
        return out;
    }
    bool waitForBoardHealth(int cpu, int temp) {
        return waitForRecord([&](const tlog::LogRecord& r) { return r.type == tlog::kBoard && boardValues(r) == std::pair(cpu, temp); });
    }
    bool waitForEvent(int code) {
        return waitForRecord([&](const tlog::LogRecord& r) {
            return r.type == tlog::kEvent && static_cast<quint8>(r.payload[0]) == code;
        });
    }
    // Waits for further ping replies in the log, so that each step has some.
    bool waitForPings(int more) {
        const auto count = [&] {
            const auto now = records();
            return std::count_if(now.begin(), now.end(), [](const tlog::LogRecord& r) { return r.type == tlog::kPing; });
        };
        const auto target = count() + more;
        return waitUntil([&] { return count() >= target; });
    }

    QString fileName;
};

TEST_F(MainWindowTelemetryLog, TwoSessionsAreLoggedInOrder) {
    SessionBoard& board = addSessionBoard("log-board", "Борт Ж");
    // Reported as 62.9 % and 41.7 °C: logged as 62 and 41.
    board.services->setHealth({62.9f, 41.7f});
    storeKey();
    openWindow();
    ASSERT_TRUE(startSession(board));
    ASSERT_TRUE(waitForPings(2));

    // A joystick comes during the session; its channels are logged while
    // it sends, until it goes.
    const std::string stick = "/dev/hidraw0";
    fakehid::plug({.path = stick, .product = L"Tarvex Log Joystick"});
    ASSERT_TRUE(waitForEvent(1));
    // The generic layout: bytes 0..2 unused, then axes low byte first
    // (1024 the centre, 2047 the top); the channels after them unset.
    fakehid::sendReport(stick, {0xA5, 0xA5, 0xA5, 0x00, 0x04, 0xFF, 0x07});
    ASSERT_TRUE(waitUntil([&] {
        const auto now = records();
        return std::count_if(now.begin(), now.end(), [](const tlog::LogRecord& r) { return r.type == tlog::kChannels; }) >= 3;
    }));
    fakehid::unplug(stick);
    ASSERT_TRUE(waitForEvent(2));

    // Out-of-range health is clamped: 150.5 % and -3.9 °C as 100 and 0.
    board.services->setHealth({150.5f, -3.9f});
    ASSERT_TRUE(waitForBoardHealth(100, 0)) << described();

    // A silent board takes the link down, its next reply brings it up.
    board.services->setPingsAnswered(false);
    ASSERT_TRUE(waitUntil([&] { return !Win::linkUp(*window); }));
    board.services->setPingsAnswered(true);
    ASSERT_TRUE(waitUntil([&] { return Win::linkUp(*window); }));
    ASSERT_TRUE(waitForPings(1));

    // The operator's disconnect.
    modals->thenPress(QMessageBox::Yes);
    QTest::mouseClick(Win::disconnectButton(*window), Qt::LeftButton);
    ASSERT_FALSE(Win::linkUp(*window));

    // A second session, ended by a key change: -7.2 % and 300.4 °C are
    // logged as 0 and 255.
    board.services->setHealth({-7.2f, 300.4f});
    ASSERT_TRUE(startSession(board));
    ASSERT_TRUE(waitForBoardHealth(0, 255)) << described();
    QString error;
    ASSERT_TRUE(link.start(QString::fromStdString(coordinator->networkKey()), error)) << error.toStdString();
    ASSERT_FALSE(Win::linkUp(*window));
    window.reset();

    const std::vector<tlog::LogRecord> log = records(true);
    ASSERT_FALSE(log.empty());
    const QString all = recordLetters(log);
    SCOPED_TRACE("records: " + all.toStdString());
    EXPECT_TRUE(QRegularExpression("^telem_\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d\\.tlog$").match(fileName).hasMatch())
        << fileName.toStdString();

    // The times of day, in order (one fall back allowed: a run over midnight).
    int fallsBack = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_LT(log[i].timeMs, tlog::kDayMs) << "record " << i;
        if (i > 0 && log[i].timeMs < log[i - 1].timeMs) ++fallsBack;
    }
    EXPECT_LE(fallsBack, 1);

    // Every ping record is followed by its board record, and nothing else
    // writes board records.
    EXPECT_FALSE(QRegularExpression("p(?!b)|(?<!p)b").match(all).hasMatch());

    // The joystick once, within the first session; its channel records,
    // three or more, only between its coming and going, each with the two
    // axes it sent (centre 0, top 32767) and the rest unset.
    const qsizetype joyOn = all.indexOf('J');
    const qsizetype joyOff = all.indexOf('j');
    ASSERT_EQ(all.count('J'), 1);
    ASSERT_EQ(all.count('j'), 1);
    EXPECT_LT(all.indexOf('C'), joyOn);
    EXPECT_LT(joyOn, joyOff);
    EXPECT_LT(joyOff, all.indexOf('C', all.indexOf('C') + 1));
    EXPECT_GE(all.count('c'), 3);
    EXPECT_GT(all.indexOf('c'), joyOn);
    EXPECT_LT(all.lastIndexOf('c'), joyOff);
    for (const auto& r : log) {
        if (r.type != tlog::kChannels) continue;
        EXPECT_EQ(tlog::le16s(r.payload, 0), 0);
        EXPECT_EQ(tlog::le16s(r.payload, 2), 32767);
        for (int ch = 2; ch < 16; ++ch) EXPECT_EQ(tlog::le16s(r.payload, 2 * ch), -32767) << "channel " << ch;
    }

    // Both connections name the control bridge's host.
    for (const auto& r : log) {
        if (tlog::letter(r) == 'C') {
            EXPECT_EQ(r.payload, QByteArray("\x06\x09" "127.0.0.1", 11));
        }
    }

    // The events and the ping replies in order: the session start, a
    // connection, the link up with the first reply, the silent board's
    // down and up, the operator's down, the second connection and its up,
    // the key change's down. Under load a reply can come late, which puts
    // a further down and up among the replies, or a down just before the
    // operator's or the key change's.
    QString order = all;
    order.remove('c').remove('J').remove('j').replace("pb", "P");
    const QString replies = "(?:P|DUP)*";
    const QRegularExpression expected("^SCUP" + replies + "DUP" + replies + "D?D" + "CUP" + replies + "D?D$");
    EXPECT_TRUE(expected.match(order).hasMatch()) << order.toStdString();

    // The health as the board reported it at each step, in the order set.
    std::vector<std::pair<int, int>> healths;
    for (const auto& r : log)
        if (r.type == tlog::kBoard && (healths.empty() || healths.back() != boardValues(r))) healths.push_back(boardValues(r));
    EXPECT_EQ(healths, (std::vector<std::pair<int, int>>{{62, 41}, {100, 0}, {0, 255}}));
}

}  // namespace
}  // namespace tarvex::test
