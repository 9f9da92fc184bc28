// Playback and seeking, driven as a person would: the play button, the
// speed list, clicks and drags on the timeline. The playback clock is the
// test's own, moved by hand, so that each tick's position is exact however
// busy the machine; one case plays on the real steady clock to its end.
#include "tests/viewer/viewer_fixture.h"

#include <QMouseEvent>

namespace tarvex::viewer_test {
namespace {

const QString kPlay = QStringLiteral("\u25B6");
const QString kPause = QStringLiteral("\u23F8");

std::vector<LogStep> tenSeconds() {
    std::vector<LogStep> steps = {eventAt(kTen, "SESSION", "start")};
    for (int i = 1; i <= 50; ++i) steps.push_back(channelsAt(kTen + 200 * i, {}));
    return steps;  // last entry at kTen + 10 000
}

// Waits for the playback tick to show the moment.
bool showsSoon(const TelemWindow& w, qint64 position) {
    return QTest::qWaitFor([&] { return w.shownPosition() == position; }, 30000);
}

void moveWithButtons(QWidget* w, QPoint at, Qt::MouseButtons buttons) {
    QMouseEvent move(QEvent::MouseMove, QPointF(at), w->mapToGlobal(QPointF(at)), Qt::NoButton, buttons,
                     Qt::NoModifier);
    QApplication::sendEvent(w, &move);
}

TEST_F(ViewerTest, PlaysAtEachSpeedAndStopsAtTheEnd) {
    addLog(logName(0), tenSeconds());
    open();
    const qint64 first = kTen, last = kTen + 10000;
    EXPECT_EQ(window->shownPosition(), first);
    EXPECT_EQ(playButton()->text(), kPlay);

    QTest::mouseClick(playButton(), Qt::LeftButton);
    EXPECT_TRUE(window->isPlaying());
    EXPECT_EQ(playButton()->text(), kPause);
    fakeNow += 250;
    ASSERT_TRUE(showsSoon(*window, first + 250));  // x1
    EXPECT_EQ(text("timeLabel"), "00:00 / 00:10");

    // A new speed counts from the moment shown: no jump.
    speedCombo()->setFocus();
    QTest::keyClick(speedCombo(), Qt::Key_Down);
    QTest::keyClick(speedCombo(), Qt::Key_Down);
    ASSERT_EQ(speedCombo()->currentText(), "x4");
    fakeNow += 250;
    ASSERT_TRUE(showsSoon(*window, first + 1250));  // 250 ms at x4 is 1000 ms of log
    EXPECT_EQ(timeline()->position, first + 1250);

    QTest::keyClick(speedCombo(), Qt::Key_Down);
    ASSERT_EQ(speedCombo()->currentText(), "x8");
    fakeNow += 1000;
    ASSERT_TRUE(showsSoon(*window, first + 9250));
    EXPECT_EQ(text("timeLabel"), "00:09 / 00:10");

    QTest::keyClick(speedCombo(), Qt::Key_Up);
    ASSERT_EQ(speedCombo()->currentText(), "x4");
    fakeNow += 100;
    ASSERT_TRUE(showsSoon(*window, first + 9650));

    // Past the end: held at the last entry, stopped.
    fakeNow += 5000;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isPlaying(); }, 30000));
    EXPECT_EQ(window->shownPosition(), last);
    EXPECT_EQ(timeline()->position, last);
    EXPECT_EQ(playButton()->text(), kPlay);
    EXPECT_EQ(text("timeLabel"), "00:10 / 00:10");

    // Play at the end starts again from the first entry.
    QTest::mouseClick(playButton(), Qt::LeftButton);
    EXPECT_TRUE(window->isPlaying());
    EXPECT_EQ(window->shownPosition(), first);
    fakeNow += 100;
    ASSERT_TRUE(showsSoon(*window, first + 400));

    // Pause, then play on from where it stood.
    QTest::mouseClick(playButton(), Qt::LeftButton);
    EXPECT_FALSE(window->isPlaying());
    EXPECT_EQ(playButton()->text(), kPlay);
    fakeNow += 100000;
    QTest::mouseClick(playButton(), Qt::LeftButton);
    fakeNow += 50;
    ASSERT_TRUE(showsSoon(*window, first + 600));

    // Picking a log stops playback.
    addLog(logName(1), tenSeconds());
    QTest::mouseClick(child<QPushButton>("refreshButton"), Qt::LeftButton);
    EXPECT_FALSE(window->isPlaying());
    EXPECT_EQ(playButton()->text(), kPlay);
    EXPECT_EQ(window->shownPosition(), first);
}

// On the real steady clock: 1.6 s of log at x8 plays out and stops.
TEST_F(ViewerTest, PlaysOutOnTheSteadyClock) {
    addLog(logName(0), {pingAt(kTen, 5), pingAt(kTen + 800, 6), pingAt(kTen + 1600, 7)});
    window = std::make_unique<TelemWindow>(appDir.path());
    window->show();
    speedCombo()->setCurrentIndex(3);
    QTest::mouseClick(playButton(), Qt::LeftButton);
    ASSERT_TRUE(window->isPlaying());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isPlaying(); }, 60000));
    EXPECT_EQ(window->shownPosition(), kTen + 1600);
    EXPECT_EQ(text("pingLabel"), "7 мс");
    EXPECT_EQ(playButton()->text(), kPlay);
}

TEST_F(ViewerTest, ReplayGoesOnPastMidnight) {
    addLog(logName(0), {pingAt(kDay - 300, 10), eventAt(kDay - 100, "LINK", "up"), eventAt(200, "LINK", "down"),
                        pingAt(700, 99)});
    open();
    EXPECT_EQ(text("infoLabel"), "Записей: 4   Длительность: 00:01");
    EXPECT_EQ(timeline()->length, 1000);
    QTest::mouseClick(playButton(), Qt::LeftButton);
    fakeNow += 600;
    ASSERT_TRUE(showsSoon(*window, qint64(kDay) + 300));
    EXPECT_EQ(text("linkLabel"), "Связь с бортом: потеряна");
    EXPECT_EQ(text("pingLabel"), "10 мс");
    fakeNow += 400;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isPlaying(); }, 30000));
    EXPECT_EQ(text("pingLabel"), "99 мс");
    EXPECT_EQ(text("timeLabel"), "00:01 / 00:01");
}

TEST_F(ViewerTest, SeeksByClickAndByDrag) {
    addLog(logName(0), tenSeconds());
    open();
    Timeline* bar = timeline();
    const int w = bar->width();
    const int y = bar->height() / 2;
    const qint64 start = kTen, length = 10000;
    const auto momentAt = [&](int x) { return start + qint64(std::clamp(double(x) / w, 0.0, 1.0) * length); };

    // A press of any button seeks; a drag with the left one follows the pointer.
    const struct Step {
        enum { Press, Move, Release } what;
        Qt::MouseButton button;
        int x;
        qint64 want;  // -1: the moment of x
    } steps[] = {
        {Step::Press, Qt::LeftButton, w / 4, -1},
        {Step::Move, Qt::LeftButton, w / 2, -1},
        {Step::Move, Qt::LeftButton, w + 40, start + length},  // past the end: the end
        {Step::Move, Qt::LeftButton, -40, start},              // before the start: the start
        {Step::Move, Qt::LeftButton, w / 3, -1},
        {Step::Release, Qt::LeftButton, w / 3, -1},
        {Step::Move, Qt::NoButton, w / 5, momentAt(w / 3)},  // hovering does nothing
        {Step::Press, Qt::RightButton, 3 * w / 4, -1},       // the press seeks ...
        {Step::Move, Qt::RightButton, w / 8, momentAt(3 * w / 4)},  // ... a right drag does not
        {Step::Release, Qt::RightButton, w / 8, momentAt(3 * w / 4)},
        {Step::Press, Qt::MiddleButton, w - 1, -1},
        {Step::Release, Qt::MiddleButton, w - 1, -1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.x);
        const QPoint at(s.x, y);
        switch (s.what) {
        case Step::Press: QTest::mousePress(bar, s.button, {}, at); break;
        case Step::Release: QTest::mouseRelease(bar, s.button, {}, at); break;
        case Step::Move: moveWithButtons(bar, at, s.button); break;
        }
        const qint64 want = s.want >= 0 ? s.want : momentAt(s.x);
        EXPECT_EQ(bar->position, want);
        EXPECT_EQ(window->shownPosition(), want);
        EXPECT_EQ(text("timeLabel"),
                  QStringLiteral("00:%1 / 00:10").arg((want - start) / 1000, 2, 10, QLatin1Char('0')));
    }

    // Seeking while playing goes on from the sought moment.
    QTest::mouseClick(playButton(), Qt::LeftButton);
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(w / 2, y));
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(w / 2, y));
    const qint64 sought = momentAt(w / 2);
    EXPECT_EQ(window->shownPosition(), sought);
    fakeNow += 100;
    ASSERT_TRUE(showsSoon(*window, sought + 100));
}

// One entry: nothing to seek over, and the clicks change nothing.
TEST_F(ViewerTest, ASingleEntryCannotBeSought) {
    addLog(logName(0), {eventAt(kTen, "SESSION", "start")});
    open();
    EXPECT_EQ(timeline()->length, 0);
    QTest::mousePress(timeline(), Qt::LeftButton, {}, QPoint(timeline()->width() / 2, 10));
    EXPECT_EQ(timeline()->position, kTen);
    EXPECT_EQ(window->shownPosition(), kTen);
    EXPECT_EQ(text("timeLabel"), "00:00 / 00:00");
}

}  // namespace
}  // namespace tarvex::viewer_test
