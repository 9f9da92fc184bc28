// The main window's board session against the test coordinator and test
// boards that stream real video and MAVLink: the key step at start, a
// session from a tile click to the disconnect, the ping's supervision of
// linkUp, the close question, switching boards, a key change, the window
// going with a board held, and the direct session by LAN address with its
// reconnect key. Keys and clicks are real QTest events.
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QUdpSocket>

#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>

#include <unistd.h>

#include "overlay/protocol/ids.h"
#include "station/base/local_ports.h"
#include "station/link/orvix_link.h"
#include "station/video/video_widget.h"
#include "station/ui/activation_dialog.h"
#include "station/ui/direct_connect_dialog.h"
#include "station/ui/mav_heading.h"
#include "station/ui/mav_hud.h"
#include "station/ui/mav_level.h"
#include "station/ui/menu_overlay.h"
#include "station/ui/outlined_label.h"
#include "station/ui/overlay_buttons.h"
#include "station/ui/status_bar.h"
#include "station/ui/tiles_overlay.h"
#include "tests/common/environment.h"
#include "tests/common/nobody_process.h"
#include "tests/peers/video_source/frame_stamp.h"
#include "tests/station/ui/main_window_fixture.h"
#include "tests/station/ui/tiles_test_access.h"
#include "tests/station/ui/tiles_view.h"

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;
using Tags = std::vector<std::string>;

// Button captions whatever the platform's order.
QStringList sorted(QStringList captions) {
    captions.sort();
    return captions;
}

// Whether more than n video packets reached the link since the call. The
// link's count starts again at zero with each rate window, so a wait on its
// value alone may never see n more: the windows are added up here.
std::function<bool()> videoReachesTheLink(const OrvixLink& link, qint64 n) {
    return [&link, n, last = Access::video(link).packets, seen = qint64{0}]() mutable {
        const qint64 now = Access::video(link).packets;
        seen += now >= last ? now - last : now;
        last = now;
        return seen > n;
    };
}

class MainWindowSession : public MainWindowFixture {
protected:
    // Answers the key dialog by typing the text and pressing Enter, or
    // with Esc when the text is null.
    void answerKeyDialog(const QString& text) {
        modals->then([text](QWidget* w) {
            auto* dialog = qobject_cast<ActivationDialog*>(w);
            if (!dialog) {
                ADD_FAILURE() << "expected the key dialog, got " << w->metaObject()->className();
                w->close();
                return;
            }
            if (text.isNull()) {
                QTest::keyClick(dialog, Qt::Key_Escape);
                return;
            }
            QTest::keyClicks(dialog->keyEdit, text);
            QTest::keyClick(dialog->keyEdit, Qt::Key_Return);
        });
    }
    void pressDisconnect(QMessageBox::StandardButton answer) {
        modals->thenPress(answer);
        QTest::mouseClick(Win::disconnectButton(*window), Qt::LeftButton);
    }
    bool tilesShown() const { return Win::tiles(*window)->isVisible(); }
};

TEST_F(MainWindowSession, KeyStepAtStart) {
    const QString key = QString::fromStdString(coordinator->networkKey());
    struct Case {
        const char* name;
        QString stored;      // stored before the window opens (null: none)
        QString typed;       // typed into the key dialog (null: Esc; empty: no dialog expected)
        bool portTaken;      // the bridge port is held by someone else
        bool linkRuns;
        QString boxText;     // the one box expected, if any
        QString storedAfter;
    };
    const QString blocked = QString::number(bridgePort);
    const Case cases[] = {
        {"a stored key starts the link", key, "", false, true, "", key},
        {"an entered key is trimmed and stored", QString(), "  " + key + "  ", false, true, "", key},
        {"an entered key that does not parse", QString(), "0123abc", false, false, "Неверный ключ подключения", ""},
        {"the key dialog cancelled", QString(), QString(), false, false, "", ""},
        {"a stored key that does not parse is asked for again", "zz", QString(), false, false, "", "zz"},
        {"the bridge port is taken", key, "", true, false,
         "Не удалось подключиться: не удалось занять UDP-порт " + blocked, key},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Access::reset(link);
        QDir(home.path() + "/Tarvex").removeRecursively();
        if (!c.stored.isNull()) {
            ASSERT_TRUE(OrvixLink::saveKey(c.stored));
        }
        QUdpSocket holder;
        if (c.portTaken) {
            ASSERT_TRUE(holder.bind(QHostAddress::LocalHost, bridgePort));
        }
        const bool dialogExpected = c.stored.isNull() || !OrvixLink::keyIsValid(c.stored);
        if (dialogExpected) answerKeyDialog(c.typed);
        const std::size_t boxesBefore = modals->boxes.size();

        openWindow();
        EXPECT_EQ(link.isRunning(), c.linkRuns);
        EXPECT_EQ(tilesShown(), c.linkRuns);
        EXPECT_EQ(Win::ownIdLabel(*window)->text(), c.linkRuns ? link.ownMacText() : QString());
        EXPECT_EQ(OrvixLink::loadKey(), c.storedAfter);
        if (c.boxText.isEmpty()) {
            EXPECT_EQ(modals->boxes.size(), boxesBefore);
        } else {
            ASSERT_EQ(modals->boxes.size(), boxesBefore + 1);
            EXPECT_EQ(modals->last().title, "Подключение");
            // A taken port's text goes on with its holder.
            if (c.portTaken)
                EXPECT_TRUE(modals->last().text.startsWith(c.boxText + " — его занял ")) << modals->last().text.toStdString();
            else
                EXPECT_EQ(modals->last().text, c.boxText);
            EXPECT_EQ(modals->last().icon, QMessageBox::Warning);
        }
        window.reset();
    }
}

// Another user of the machine took the bridge port before the window
// opened: the operator's box names that user. Once the holder has gone, the
// key given again from the board list (N, then "Сменить ключ") starts the
// link on the port.
TEST_F(MainWindowSession, ABridgePortHeldByAnotherUserIsNamedAndTheNextStartTakesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold the port as another user";
    storeKey();
    const QString key = QString::fromStdString(coordinator->networkKey());
    auto holder = std::make_unique<orvix::testing::NobodyProcess>(
        QStringLiteral("import socket, sys\n"
                       "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                       "s.bind(('127.0.0.1', int(sys.argv[1])))\n"),
        QStringList{QString::number(bridgePort)});
    ASSERT_TRUE(holder->holding()) << holder->error();
    const std::size_t boxesBefore = modals->boxes.size();
    openWindow();
    EXPECT_FALSE(link.isRunning());
    ASSERT_EQ(modals->boxes.size(), boxesBefore + 1);
    EXPECT_TRUE(modals->last().text.startsWith(
        QStringLiteral("Не удалось подключиться: не удалось занять UDP-порт %1 — его занял пользователь nobody "
                       "(uid 65534), программа python3 (pid ")
            .arg(bridgePort)))
        << modals->last().text.toStdString();

    holder.reset();
    QTest::keyClick(window.get(), Qt::Key_N);
    TilesOverlay* panel = Win::tiles(*window);
    ASSERT_TRUE(waitUntil([&] { return panel->isVisible(); }));
    answerKeyDialog(key);
    QPushButton* changeKey = tiles_test::headerButton(*panel, "Сменить ключ");
    ASSERT_NE(changeKey, nullptr);
    changeKey->click();
    EXPECT_TRUE(link.isRunning());
    EXPECT_TRUE(waitUntil([&] { return link.isConnected(); }));
    EXPECT_EQ(modals->boxes.size(), boxesBefore + 1);
}

// Another user holds the bridge port as the station starts: the board list
// says why it is offline and what to do. "Обновить" tries the link again:
// while the port is still held it names the holder again; once the holder
// has gone it takes the port, and the board's tile comes back.
TEST_F(MainWindowSession, RefreshStartsTheLinkOnceTheBridgePortIsFree) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold the port as another user";
    SessionBoard& board = addSessionBoard("refresh-board", "Борт О");
    storeKey();
    auto holder = std::make_unique<orvix::testing::NobodyProcess>(
        orvix::testing::NobodyProcess::udpHolder(), QStringList{QStringLiteral("127.0.0.1"), QString::number(bridgePort)});
    ASSERT_TRUE(holder->holding()) << holder->error();
    const std::size_t boxesBefore = modals->boxes.size();
    openWindow();
    EXPECT_FALSE(link.isRunning());
    ASSERT_EQ(modals->boxes.size(), boxesBefore + 1);

    QTest::keyClick(window.get(), Qt::Key_N);
    TilesOverlay* panel = Win::tiles(*window);
    ASSERT_TRUE(waitUntil([&] { return panel->isVisible(); }));
    QLabel* status = TilesOverlayTestAccess::statusLabel(*panel);
    const QString refused = QStringLiteral("Сеть: оффлайн — не удалось подключиться: не удалось занять UDP-порт %1 — "
                                           "его занял пользователь nobody (uid 65534), программа python3 (pid ")
                                .arg(bridgePort);
    const QString hint = QStringLiteral(". Нажмите «Обновить», чтобы подключиться снова.");
    EXPECT_TRUE(status->text().startsWith(refused)) << status->text().toStdString();
    EXPECT_TRUE(status->text().endsWith(hint)) << status->text().toStdString();

    QPushButton* refresh = tiles_test::headerButton(*panel, "Обновить");
    ASSERT_NE(refresh, nullptr);
    // Still held: the start is refused again, and said so, without a box.
    QSignalSpy refusals(&link, &OrvixLink::startFailed);
    QTest::mouseClick(refresh, Qt::LeftButton);
    EXPECT_EQ(refusals.count(), 1);
    EXPECT_FALSE(link.isRunning());
    EXPECT_TRUE(status->text().startsWith(refused)) << status->text().toStdString();

    holder.reset();
    ASSERT_TRUE(waitUntil([&] { return refresh->isEnabled(); }));
    QTest::mouseClick(refresh, Qt::LeftButton);
    EXPECT_TRUE(link.isRunning());
    EXPECT_NE(waitForTile(board.id), nullptr);
    EXPECT_EQ(status->text(), "Устройств: 1 — список обновляется автоматически");
    EXPECT_EQ(modals->boxes.size(), boxesBefore + 1);
}

TEST_F(MainWindowSession, FromATileToTheDisconnect) {
    SessionBoard& board = addSessionBoard("session-a", "Борт А");
    storeKey();
    openWindow();
    EXPECT_EQ(window->windowTitle(), "Tarvex.Velto");
    ASSERT_TRUE(startSession(board));

    EXPECT_EQ(board.sessionTags(), (Tags{"GETS", "TAKE"}));
    EXPECT_TRUE(board.takenBy(link.ownMac()));
    EXPECT_EQ(window->windowTitle(), "Tarvex.Velto - Борт А");
    EXPECT_FALSE(tilesShown());
    EXPECT_TRUE(Win::disconnectButton(*window)->isVisible());

    // Real video arrives and is shown; the status bar reports ping and rate.
    VideoWidget* video = Win::video(*window);
    ASSERT_TRUE(waitUntil([&] { return video->isStreamActive(); }));
    QImage frame;
    ASSERT_TRUE(video->currentFrame(frame));
    EXPECT_EQ(frame.size(), QSize(320, 180));
    StatusBar* bar = Win::statusBar(*window);
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_TRUE(bar->pingLabel()->text().startsWith("Пинг: ")) << bar->pingLabel()->text().toStdString();
    EXPECT_NE(bar->pingLabel()->text(), "Пинг: ---");
    EXPECT_TRUE(waitUntil([&] { return bar->fpsLabel()->text() != "FPS: --"; }));

    // The HUD follows the vehicle: it circles at 30 m and 3.1 m/s in Loiter,
    // its heading turning.
    MavLevel* level = Win::level(*window);
    MavHeading* heading = Win::heading(*window);
    ASSERT_TRUE(waitUntil([&] { return Win::hud(*window)->isVisible() && level->isVisible() && heading->isVisible(); }));
    // Frames before the first ping reply were dropped: the heartbeat comes
    // once a second.
    ASSERT_TRUE(waitUntil(
        [&] { return heading->heading >= 0 && level->altText == "30 м" && heading->modeText == "Loiter"; }));
    EXPECT_EQ(level->armText, "ARM");
    EXPECT_EQ(level->speedText, "3.1 м/с");
    EXPECT_EQ(heading->modeText, "Loiter");
    EXPECT_LT(level->roll, 0);  // a left turn
    const double firstHeading = heading->heading;
    EXPECT_TRUE(waitUntil([&] {
        const double turned = std::fmod(heading->heading - firstHeading + 360.0, 360.0);
        return std::min(turned, 360.0 - turned) > 1.0;
    })) << "the heading stayed at " << firstHeading;
    screenshot("main_window_session");

    // Cancelling the question changes nothing.
    pressDisconnect(QMessageBox::Cancel);
    ASSERT_FALSE(modals->boxes.empty());
    EXPECT_EQ(modals->last().title, "Отключение");
    EXPECT_EQ(modals->last().text, "Отключиться от устройства?");
    EXPECT_EQ(sorted(modals->last().buttons), (QStringList{"Да", "Отмена"}));
    // The session goes on; whether the link is up follows the pings, which a
    // loaded machine can delay past their limit at any moment.
    EXPECT_EQ(link.activePeer(), board.id);
    EXPECT_TRUE(Win::disconnectButton(*window)->isVisible());
    EXPECT_TRUE(Win::pingTimer(*window).isActive());
    EXPECT_EQ(board.count("FREE"), 0u);

    pressDisconnect(QMessageBox::Yes);
    EXPECT_FALSE(Win::linkUp(*window));
    EXPECT_TRUE(waitUntil([&] { return board.count("FREE") == 1; }));
    EXPECT_TRUE(waitUntil([&] { return !board.services->streamingTo().has_value(); }));
    EXPECT_EQ(link.activePeer(), 0u);
    EXPECT_EQ(window->windowTitle(), "Tarvex.Velto");
    EXPECT_TRUE(tilesShown());
    EXPECT_FALSE(Win::disconnectButton(*window)->isVisible());
    EXPECT_FALSE(bar->isVisible());
    EXPECT_FALSE(Win::hud(*window)->isVisible());
    EXPECT_FALSE(Win::pingTimer(*window).isActive());
    EXPECT_FALSE(video->isStreamActive());
}

TEST_F(MainWindowSession, PingSupervisesTheLink) {
    SessionBoard& board = addSessionBoard("session-ping", "Борт П");
    storeKey();
    openWindow();
    ASSERT_TRUE(startSession(board));
    StatusBar* bar = Win::statusBar(*window);

    // One unanswered second takes the link down, the next reply brings it back.
    board.services->setPingsAnswered(false);
    ASSERT_TRUE(waitUntil([&] { return !Win::linkUp(*window); }));
    EXPECT_EQ(bar->pingLabel()->text(), "Пинг: ---");
    EXPECT_TRUE(Win::pingTimer(*window).isActive());
    board.services->setPingsAnswered(true);
    ASSERT_TRUE(waitUntil([&] { return Win::linkUp(*window); }));
    EXPECT_NE(bar->pingLabel()->text(), "Пинг: ---");

    // The numbering goes on over a new session.
    modals->thenPress(QMessageBox::Yes);
    QTest::mouseClick(Win::disconnectButton(*window), Qt::LeftButton);
    ASSERT_FALSE(Win::linkUp(*window));
    ASSERT_TRUE(startSession(board));
    const int seqNow = Win::pingSeq(*window);
    ASSERT_TRUE(waitUntil([&] { return board.pingSequence().size() >= static_cast<std::size_t>(seqNow); }));
    const std::vector<quint32> seq = board.pingSequence();
    ASSERT_GE(seq.size(), 4u);
    for (std::size_t i = 0; i < seq.size(); ++i) EXPECT_EQ(seq[i], (i + 1) % 256) << "request " << i;
}

// What the window's ping timers did, seen right after the window's own
// slots ran (these connections come after the window's).
struct PingWatch {
    explicit PingWatch(MainWindow& w) : window(w) {
        QObject::connect(&Win::pingTimer(w), &QTimer::timeout, &context, [this] {
            ++requests;
            // A request timed out inside the request slot leaves the link
            // down before the new request went.
            noteDown(Win::pingSeq(window) - 1);
            if (Win::linkUp(window)) ++upAtRequest;
        });
        QObject::connect(&Win::pingTimeoutTimer(w), &QTimer::timeout, &context, [this] {
            ++timeouts;
            noteDown(Win::pingSeq(window));
        });
    }
    void noteDown(int sent) {
        if (sentWhenFirstDown < 0 && !Win::linkUp(window)) sentWhenFirstDown = sent;
    }
    MainWindow& window;
    QObject context;
    int requests = 0;
    int timeouts = 0;
    // Requests that found the link up: the one before had its reply.
    int upAtRequest = 0;
    // How many requests had gone when the link was first seen down.
    int sentWhenFirstDown = -1;
};

// The median of the gaps between successive times, in ms.
double medianGapMs(const std::vector<std::chrono::steady_clock::time_point>& times) {
    std::vector<double> gaps;
    for (std::size_t i = 1; i < times.size(); ++i)
        gaps.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    std::sort(gaps.begin(), gaps.end());
    return gaps.empty() ? 0 : gaps[gaps.size() / 2];
}

// The requests leave once a second, as the board sees them arrive (a
// median over many tells 1 s from 2 s or 0.5 s on any load), and the first
// request left unanswered takes the link down.
TEST_F(MainWindowSession, PingRequestsLeaveEverySecond) {
    SessionBoard& board = addSessionBoard("session-ping-rate", "Борт Р");
    storeKey();
    openWindow();
    ASSERT_TRUE(startSession(board));
    ASSERT_TRUE(waitUntil([&] { return board.services->pingArrivals().size() >= 12; }, 60000));
    const double gap = medianGapMs(board.services->pingArrivals());
    EXPECT_GT(gap, 700.0);
    EXPECT_LT(gap, 1500.0);

    PingWatch watch(*window);
    board.services->setPingsAnswered(false);
    ASSERT_TRUE(waitUntil([&] { return watch.sentWhenFirstDown >= 0; }));
    // Every request before the silence was answered; at most the one that
    // met it went unanswered when the link went down (none when a reply
    // came too late).
    const auto answered = static_cast<int>(board.services->counts().pingsAnswered);
    EXPECT_LE(watch.sentWhenFirstDown - answered, 1) << "requests " << watch.sentWhenFirstDown << ", answered " << answered;
    EXPECT_FALSE(Win::linkUp(*window));
}

// How long a reply may take: one half a second late keeps the link up, one
// more than a second late (after the next request has gone) never brings
// it up.
TEST_F(MainWindowSession, PingRepliesAreAwaitedForASecond) {
    SessionBoard& board = addSessionBoard("session-ping-slow", "Борт М");
    storeKey();
    openWindow();
    ASSERT_TRUE(startSession(board));

    board.services->setPingReplyDelay(500ms);
    {
        PingWatch watch(*window);
        ASSERT_TRUE(waitUntil([&] { return watch.requests >= 8; }, 60000));
        // Most of them in time, on any load; a shorter time-out misses all.
        EXPECT_LT(watch.timeouts * 2, watch.requests) << watch.timeouts << " of " << watch.requests << " timed out";
        ASSERT_TRUE(waitUntil([&] { return Win::linkUp(*window); }));
        EXPECT_NE(Win::statusBar(*window)->pingLabel()->text(), "Пинг: ---");
    }

    board.services->setPingReplyDelay(1200ms);
    ASSERT_TRUE(waitUntil([&] { return !Win::linkUp(*window); }));
    {
        PingWatch watch(*window);
        const auto answeredBefore = board.services->counts().pingsAnswered;
        ASSERT_TRUE(waitUntil([&] { return watch.requests >= 6; }, 60000));
        // A reply that comes after the next request has gone matches no
        // more; only a GUI stalled past it could still take one.
        EXPECT_LT(watch.upAtRequest * 2, watch.requests) << watch.upAtRequest << " of " << watch.requests;
        // The board did answer them, too late.
        EXPECT_GE(board.services->counts().pingsAnswered, answeredBefore + 4);
        EXPECT_TRUE(waitUntil([&] { return Win::statusBar(*window)->pingLabel()->text() == "Пинг: ---"; }));
    }
}

// Until video comes, the video area says that the session is being set up,
// and after five seconds without video that there is none. Two timers of
// the test, of 4.7 s and 5.3 s, tell the interval apart on any load: the
// window's timer and the test's run on one thread, which fires its due
// timers in the order of their deadlines however late it runs (the
// window's, a coarse one, within 5 % of its five seconds).
TEST_F(MainWindowSession, NoVideoTextOfANewSession) {
    orvix::test::StationBoardSettings settings = lightSessionSettings();
    settings.video = false;
    SessionBoard& board = addSessionBoard("session-no-video", "Борт Н", settings);
    storeKey();
    openWindow();
    const auto noVideoLabel = [&](const QString& text) -> QLabel* {
        // The overlays are the video's or windows of their own above it.
        for (QWidget* w : QApplication::allWidgets())
            if (auto* label = qobject_cast<QLabel*>(w); label && label->text() == text) return label;
        return nullptr;
    };
    QFrame* tile = waitForTile(board.id);
    ASSERT_NE(tile, nullptr);
    QLabel* label = nullptr;
    std::optional<QString> early, late;
    QTimer earlyTimer, lateTimer;
    for (QTimer* timer : {&earlyTimer, &lateTimer}) {
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
    }
    // Started before the click, the early timer can only be due sooner than
    // the window's, by the time the window takes to start its video before
    // it starts its timer (so it tells 5 s from 4 s, not always from 4.5);
    // started once the text is there (the window sets it as it starts its
    // timer), the late one can only be due later. On a loaded machine the
    // window may set the text only after the early timer is due: the text is
    // then not up yet when it fires, and it starts again, still before the
    // window's timer does.
    QObject::connect(&earlyTimer, &QTimer::timeout, [&] {
        if (QLabel* up = noVideoLabel("Подключаемся…")) {
            early = up->text();
            return;
        }
        if (!label) {
            earlyTimer.start(4700);
            return;
        }
        early = label->text();
    });
    earlyTimer.start(4700);
    QTest::mouseClick(tile, Qt::LeftButton, {}, tile->rect().center());
    ASSERT_TRUE(waitUntil([&] { return (label = noVideoLabel("Подключаемся…")) != nullptr; }));
    QObject::connect(&lateTimer, &QTimer::timeout, [&] { late = label->text(); });
    lateTimer.start(5300);
    ASSERT_TRUE(waitUntil([&] { return late.has_value(); }, 30000));
    EXPECT_EQ(early.value_or("(not fired)").toStdString(), "Подключаемся…");
    EXPECT_EQ(late->toStdString(), "НЕТ ВИДЕО");
    EXPECT_TRUE(waitUntil([&] { return label->isVisible(); }));
}

// A board whose encoder restarts and numbers its RTP from elsewhere, far
// ahead and then far behind, without a pause: the pictures go on.
TEST_F(MainWindowSession, VideoPlaysThroughARestartedRtpSequence) {
    struct Jumps {
        std::atomic<int> packets{0};
    };
    auto jumps = std::make_shared<Jumps>();
    orvix::test::StationBoardSettings settings = lightSessionSettings();
    settings.videoSettings.stampFrames = true;
    // A flat picture keeps the stamp readable at this size.
    settings.videoSettings.pattern = "red";
    settings.videoSettings.bitrateKbps = 1000;
    settings.videoRewrite = [jumps](orvix::Bytes& rtp) {
        const int n = jumps->packets++;
        const int offset = n < 150 ? 0 : n < 300 ? 10539 : 10539 - 20000;
        const int seq = ((rtp[2] << 8 | rtp[3]) + offset + 65536) % 65536;
        rtp[2] = static_cast<std::uint8_t>(seq >> 8);
        rtp[3] = static_cast<std::uint8_t>(seq);
    };
    SessionBoard& board = addSessionBoard("session-rtp-restart", "Борт В", settings);
    storeKey();
    openWindow();
    ASSERT_TRUE(startSession(board));
    VideoWidget* video = Win::video(*window);
    const auto stamp = [&]() -> std::optional<std::uint16_t> {
        QImage frame;
        if (!video->currentFrame(frame)) return std::nullopt;
        frame = frame.convertToFormat(QImage::Format_ARGB32);
        return orvix::test::readFrameStamp(frame.constBits(), frame.bytesPerLine(), frame.width(), frame.height());
    };
    ASSERT_TRUE(waitUntil([&] { return jumps->packets >= 320; }, 60000));
    std::optional<std::uint16_t> atJumps;
    ASSERT_TRUE(waitUntil([&] { return (atJumps = stamp()).has_value(); }));
    // Two more seconds of pictures after both jumps.
    ASSERT_TRUE(waitUntil([&] {
        const auto now = stamp();
        return now && *now >= *atJumps + 30;
    }, 60000)) << "stuck at frame " << *atJumps;
    EXPECT_TRUE(video->isStreamActive());
}

// A board that keys the peer session only seconds after the click (here a
// silent one; in the field one whose session with this device id outlived
// an earlier program): the engine drops "GETS" and "TAKE" with its pending
// queue after 3 s, and the session would go on with pings but without
// video. The first ping reply brings the tags again.
TEST_F(MainWindowSession, TagsLostBeforeThePeerSessionGoAgainWithTheFirstReply) {
    storeKey();
    openWindow();
    // The board initiates toward the station, as the demo's board does.
    SessionBoard& board = addSessionBoard(
        orvix::test::TestBoard::serialForRole("session-late", link.ownMac(), true), "Борт Л");
    board.board->board->setSilent(true);
    ASSERT_TRUE(clickTile(board.id));
    // Four pings leave more than 3 s after the tags, so the queue has let
    // them go by the time the board answers anything.
    ASSERT_TRUE(waitUntil([&] { return Win::pingSeq(*window) >= 4; }));
    EXPECT_FALSE(Win::linkUp(*window));
    board.board->board->setSilent(false);
    ASSERT_TRUE(waitUntil([&] { return Win::linkUp(*window); }));
    ASSERT_TRUE(waitUntil([&] { return board.takenBy(link.ownMac()); }));
    EXPECT_EQ(board.sessionTags(), (Tags{"GETS", "TAKE"}));
    EXPECT_TRUE(waitUntil([&] { return Win::video(*window)->isStreamActive(); }));

    // A board that answered "GETS" in time gets the tags once only.
    modals->thenPress(QMessageBox::Yes);
    QTest::mouseClick(Win::disconnectButton(*window), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return board.count("FREE") == 1; }));
    ASSERT_TRUE(startSession(board));
    ASSERT_TRUE(waitUntil([&] { return board.takenBy(link.ownMac()); }));
    const int seqNow = Win::pingSeq(*window);
    ASSERT_TRUE(waitUntil([&] { return Win::pingSeq(*window) >= seqNow + 2; }));
    EXPECT_EQ(board.sessionTags(), (Tags{"GETS", "TAKE", "FREE", "GETS", "TAKE"}));
}

TEST_F(MainWindowSession, ClosingAsksOnlyWhileTheLinkIsUp) {
    struct Case {
        const char* name;
        bool session;
        bool answerPings;
        QMessageBox::StandardButton answer;  // NoButton: no question expected
        bool closes;
    };
    const Case cases[] = {
        {"no session", false, true, QMessageBox::NoButton, true},
        {"a session whose link is down", true, false, QMessageBox::NoButton, true},
        {"link up, cancelled", true, true, QMessageBox::Cancel, false},
        {"link up, confirmed", true, true, QMessageBox::Yes, true},
    };
    storeKey();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionBoard& board = addSessionBoard("close-" + std::to_string(n++), "Борт");
        board.services->setPingsAnswered(c.answerPings);
        openWindow();
        if (c.session) {
            ASSERT_TRUE(clickTile(board.id));
            ASSERT_TRUE(waitUntil([&] { return board.count("TAKE") == 1; }));
            if (c.answerPings) {
                ASSERT_TRUE(waitUntil([&] { return Win::linkUp(*window); }));
            }
        }
        const std::size_t boxesBefore = modals->boxes.size();
        if (c.answer != QMessageBox::NoButton) modals->thenPress(c.answer);
        QTest::keyClick(window.get(), Qt::Key_Escape);

        EXPECT_EQ(window->isVisible(), !c.closes);
        if (c.answer == QMessageBox::NoButton) {
            EXPECT_EQ(modals->boxes.size(), boxesBefore);
        } else {
            ASSERT_EQ(modals->boxes.size(), boxesBefore + 1);
            EXPECT_EQ(modals->last().title, "Выход");
            EXPECT_EQ(modals->last().text, "Вы уверены, что хотите закрыть программу?");
        }
        // "FREE" goes through the link whenever the window closes; it
        // reaches the board of a session.
        if (c.session && c.closes) {
            EXPECT_TRUE(waitUntil([&] { return board.count("FREE") == 1; }));
        }
        if (!c.closes) {
            EXPECT_EQ(board.count("FREE"), 0u);
        }
        window.reset();
        link.setActivePeer(0);
    }
}

TEST_F(MainWindowSession, SwitchingBoardsReleasesTheOneLeft) {
    SessionBoard& a = addSessionBoard("switch-a", "Борт А");
    SessionBoard& b = addSessionBoard("switch-b", "Борт Б");
    storeKey();
    openWindow();
    ASSERT_TRUE(startSession(a));

    // The active board's tile again only hides the tiles.
    QTest::keyClick(window.get(), Qt::Key_N);
    ASSERT_TRUE(tilesShown());
    ASSERT_TRUE(clickTile(a.id));
    EXPECT_TRUE(waitUntil([&] { return !tilesShown(); }));
    EXPECT_EQ(a.count("TAKE"), 1u);

    // "No" leaves the running session as it is.
    QTest::keyClick(window.get(), Qt::Key_N);
    const std::size_t boxes = modals->boxes.size();
    modals->thenPress(QMessageBox::No);
    ASSERT_TRUE(clickTile(b.id));
    ASSERT_TRUE(modals->waitForBoxes(boxes + 1));
    EXPECT_EQ(modals->last().title, "Подключение");
    EXPECT_EQ(modals->last().text, "Уже установлено подключение к устройству. Подключиться к другому?");
    EXPECT_EQ(sorted(modals->last().buttons), (QStringList{"Да", "Нет"}));
    EXPECT_EQ(link.activePeer(), a.id);
    EXPECT_TRUE(Win::linkUp(*window));
    EXPECT_EQ(a.count("FREE"), 0u);
    EXPECT_EQ(b.count("TAKE"), 0u);

    // "Yes" releases the board left and takes the new one.
    EXPECT_TRUE(tilesShown());
    modals->thenPress(QMessageBox::Yes);
    ASSERT_TRUE(clickTile(b.id));
    ASSERT_TRUE(modals->waitForBoxes(boxes + 2));
    EXPECT_TRUE(waitUntil([&] { return a.count("FREE") == 1; }));
    EXPECT_TRUE(waitUntil([&] { return b.takenBy(link.ownMac()); }));
    EXPECT_EQ(b.sessionTags(), (Tags{"GETS", "TAKE"}));
    EXPECT_EQ(link.activePeer(), b.id);
    EXPECT_TRUE(waitUntil([&] { return Win::linkUp(*window); }));
    EXPECT_EQ(window->windowTitle(), "Tarvex.Velto - Борт Б");
    EXPECT_EQ(Win::heldBoard(*window), b.id);
}

TEST_F(MainWindowSession, AKeyChangeEndsTheSessionBeforeTheLinkRestarts) {
    SessionBoard& board = addSessionBoard("key-change", "Борт К");
    storeKey();
    openWindow();
    ASSERT_TRUE(startSession(board));

    // What the tiles' key change does: the link started again with a key.
    QString error;
    ASSERT_TRUE(link.start(QString::fromStdString(coordinator->networkKey()), error)) << error.toStdString();
    EXPECT_TRUE(waitUntil([&] { return board.count("FREE") == 1; }));
    EXPECT_EQ(board.sessionTags(), (Tags{"GETS", "TAKE", "FREE"}));
    EXPECT_FALSE(Win::linkUp(*window));
    EXPECT_FALSE(Win::pingTimer(*window).isActive());
    EXPECT_FALSE(Win::disconnectButton(*window)->isVisible());
    EXPECT_EQ(Win::heldBoard(*window), 0u);
    EXPECT_EQ(window->windowTitle(), "Tarvex.Velto");
    EXPECT_TRUE(tilesShown());
    // The new link picks the board up again from a tile (once its new
    // session with the board is up: what is sent before may be lost).
    ASSERT_TRUE(waitUntil([&] { return link.isConnected(); }));
    ASSERT_TRUE(reach(*board.board));
    ASSERT_TRUE(startSession(board));
    EXPECT_TRUE(waitUntil([&] { return board.takenBy(link.ownMac()); }));
}

TEST_F(MainWindowSession, AWindowGoingWithABoardHeldReleasesIt) {
    // As when the update quits the event loop without the close path.
    SessionBoard& board = addSessionBoard("held", "Борт");
    storeKey();
    openWindow();
    ASSERT_TRUE(startSession(board));
    window.reset();
    EXPECT_TRUE(waitUntil([&] { return board.count("FREE") == 1; }));
    EXPECT_FALSE(board.board->control->takenBy().has_value());
}

// The video port is the station's alone. A program of another user that
// took it before the window opened gets none of the board's video, and
// the operator is told who holds it; once that program has gone, the next
// session takes the port and shows the video. Between sessions the port
// stays the station's: a program that tries then gets nothing either.
TEST_F(MainWindowSession, TheVideoPortIsTheStationsAlone) {
    if (geteuid() != 0) ORVIX_SKIP_OR_FAIL("the port's holder runs as nobody: needs root");
    using orvix::testing::NobodyProcess;
    SessionBoard& board = addSessionBoard("session-video-port", "Борт В");
    storeKey();
    const QStringList at = {"127.0.0.1", QString::number(localPorts().video)};
    auto holder = std::make_unique<NobodyProcess>(NobodyProcess::udpHolder(), at);
    ASSERT_TRUE(holder->holding()) << holder->error();
    openWindow();
    ASSERT_TRUE(startSession(board));
    VideoWidget* video = Win::video(*window);
    const auto refusal = [&]() -> QLabel* {
        for (QLabel* label : video->findChildren<QLabel*>())
            if (label->text().contains("UDP-порт")) return label;
        return nullptr;
    };
    // The board's video reaches the link all the while.
    ASSERT_TRUE(waitUntil(videoReachesTheLink(link, 100)));
    EXPECT_FALSE(holder->output().contains("received")) << "the holder got the board's video";
    EXPECT_FALSE(video->isStreamActive());
    QLabel* told = nullptr;
    EXPECT_TRUE(waitUntil([&] { return (told = refusal()) != nullptr && told->isVisible(); }))
        << "the operator was not told that the port is taken";
    if (told) {
        EXPECT_TRUE(told->text().contains("nobody")) << told->text().toStdString();
        screenshot("main_window_video_port_taken");
    }
    holder.reset();

    pressDisconnect(QMessageBox::Yes);
    ASSERT_TRUE(startSession(board));
    EXPECT_TRUE(waitUntil([&] { return video->isStreamActive(); }));
    EXPECT_EQ(refusal(), nullptr);

    pressDisconnect(QMessageBox::Yes);
    holder = std::make_unique<NobodyProcess>(NobodyProcess::udpHolder(), at);
    EXPECT_FALSE(holder->holding()) << "the port was free between sessions";
    EXPECT_TRUE(holder->output().contains("refused"));
    ASSERT_TRUE(startSession(board));
    ASSERT_TRUE(waitUntil(videoReachesTheLink(link, 100)));
    EXPECT_TRUE(waitUntil([&] { return video->isStreamActive(); }));
    EXPECT_FALSE(holder->output().contains("received")) << "a holder from between the sessions got the video";
    EXPECT_EQ(refusal(), nullptr);
}

TEST_F(MainWindowSession, DirectSessionByAddress) {
    SessionBoard& overlay = addSessionBoard("direct-overlay", "Борт О");
    orvix::test::LanBoard lan(lightSessionSettings(), localPorts().video);
    std::string error;
    ASSERT_TRUE(lan.start(localPorts().bridge, error)) << error;
    const QString address = QString::fromStdString(lan.address());
    storeKey();
    openWindow();
    ASSERT_TRUE(startSession(overlay));

    // From the tiles' button to the dialog, the address typed in.
    QTest::keyClick(window.get(), Qt::Key_N);
    ASSERT_TRUE(tilesShown());
    QPushButton* byAddress = tiles_test::headerButton(*Win::tiles(*window), "Подключение по IP...");
    ASSERT_NE(byAddress, nullptr);
    modals->then([address](QWidget* w) {
        auto* dialog = qobject_cast<DirectConnectDialog*>(w);
        if (!dialog) {
            ADD_FAILURE() << "expected the direct dialog";
            w->close();
            return;
        }
        QTest::keyClicks(dialog->ipEdit(), address);
        QTest::mouseClick(dialog->connectButton(), Qt::LeftButton);
    });
    QTest::mouseClick(byAddress, Qt::LeftButton);

    // The overlay board is left first; the LAN board answers the ping.
    EXPECT_TRUE(waitUntil([&] { return overlay.count("FREE") == 1; }));
    EXPECT_EQ(link.activePeer(), 0u);
    EXPECT_EQ(Win::directHost(*window), address);
    EXPECT_EQ(window->windowTitle(), "Tarvex.Velto - " + address);
    ASSERT_TRUE(waitUntil([&] { return Win::linkUp(*window); }));
    EXPECT_GT(lan.counts().pingsAnswered, 0u);
    EXPECT_TRUE(waitUntil([&] { return Win::video(*window)->isStreamActive(); }));
    EXPECT_TRUE(waitUntil([&] { return Win::hud(*window)->isVisible(); }));
    EXPECT_EQ(overlay.count("TAKE"), 1u);

    // G starts the same session again, on a new socket.
    const auto startedBefore = lan.counts().streamsStarted;
    QTest::keyClick(window.get(), Qt::Key_G);
    EXPECT_FALSE(Win::linkUp(*window));
    ASSERT_TRUE(waitUntil([&] { return Win::linkUp(*window); }));
    EXPECT_TRUE(lan.waitFor([&] { return lan.counts().streamsStarted > startedBefore; }, 20s));
    EXPECT_EQ(Win::directHost(*window), address);

    // A confirmed disconnect forgets the address: G does nothing then.
    modals->thenPress(QMessageBox::Yes);
    QTest::mouseClick(Win::disconnectButton(*window), Qt::LeftButton);
    EXPECT_TRUE(Win::directHost(*window).isEmpty());
    QTest::keyClick(window.get(), Qt::Key_G);
    EXPECT_FALSE(Win::pingTimer(*window).isActive());
    EXPECT_EQ(window->windowTitle(), "Tarvex.Velto");
}

}  // namespace
}  // namespace tarvex::test
