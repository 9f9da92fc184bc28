// The status bar: its labels and where they sit, every setter's text and
// colour, and the recording clock running on its own timer.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QStringList>

#include <cmath>
#include <functional>
#include <limits>

#include "station/ui/outlined_label.h"
#include "station/ui/status_bar.h"
#include "tests/station/ui/widget_render.h"

namespace {

// Drives a real StatusBar through its setters and reads the results back from its labels. The
// table tests give each row its own bar, so no row depends on another, while the layout and clock
// tests put one bar on a black backdrop because they need shown widgets or drawn pixels. The idle,
// white and red colours tell three states of the recording labels apart: no stream, a stream, and
// a recording, which overrides both. The clock test is one sequence whose later checks depend on
// the stream flag set earlier in it.
const QColor kWhite(255, 255, 255);
const QColor kGrey(180, 180, 180);
const QColor kIdle(100, 100, 100);
const QColor kRed(200, 50, 50);

using LabelOf = std::function<const OutlinedLabel*(const StatusBar&)>;

// The bar must be exactly 1000 wide for the x values below: the left group fills 0 to 420 (100 +
// 90 + 90 + 140), the right group 710 to 1000 (110 + 90 + 90), and the space between them takes up
// any other width.
TEST(StatusBar, LabelsAndLayout) {
    Backdrop host(Qt::black, QSize(1000, 40));
    auto* bar = new StatusBar;
    bar->resize(1000, 40);
    host.hold(bar);
    EXPECT_EQ(bar->height(), 40);
    EXPECT_EQ(bar->barHeight(), 40);

    const struct {
        LabelOf label;
        QString text;
        int x, width;
        bool left;
        QColor colour;
    } cases[] = {
        {&StatusBar::pingLabel, QStringLiteral("Пинг: ---"), 0, 100, true, kWhite},
        {&StatusBar::fpsLabel, QStringLiteral("FPS: --"), 100, 90, true, kWhite},
        {&StatusBar::cvLabel, QStringLiteral("CV: --"), 190, 90, true, kGrey},
        {&StatusBar::joyLabel, QStringLiteral("Пульт: выкл."), 280, 140, false, kWhite},
        {&StatusBar::hintLabel, QStringLiteral("V — Меню"), 710, 110, false, kGrey},
        {&StatusBar::recLabel, QStringLiteral("Запись:"), 820, 90, false, kIdle},
        {&StatusBar::recTimeLabel, QStringLiteral("00:00:00"), 910, 90, false, kIdle},
    };
    for (const auto& c : cases) {
        const OutlinedLabel* l = c.label(*bar);
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(l->text(), c.text);
        // Labels are 32 high at y 4, which leaves 4 pixels above and below in the 40 pixel bar.
        EXPECT_EQ(l->geometry(), QRect(c.x, 4, c.width, 32));
        // Tests just the left flag; a row with false does not say which other alignment the label
        // has.
        EXPECT_EQ(bool(l->alignment() & Qt::AlignLeft), c.left);
        EXPECT_EQ(l->textColor(), c.colour);
        EXPECT_EQ(l->fontSize(), 19);
        EXPECT_TRUE(l->isVisible());
    }
    EXPECT_EQ(bar->netLabel()->text(), QStringLiteral("Сеть: --"));
    // isHidden() reports the label's own hidden flag, whatever its parents do. The network label
    // stays hidden even after its state is set, which is why it has no row in the table.
    EXPECT_TRUE(bar->netLabel()->isHidden());
    bar->setNetworkState(true);
    EXPECT_TRUE(bar->netLabel()->isHidden());

    // Hiding the detection label closes the gap at the left end.
    bar->setDetectionVisible(false);
    // The control label moves left by the 90 pixels of the detection label, from 280 to 190. The
    // position is polled while events run, so the setter need not have moved it by the time it
    // returns.
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar->joyLabel()->x() == 190; }, 30000));
    EXPECT_TRUE(bar->cvLabel()->isHidden());
    bar->setDetectionVisible(true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar->joyLabel()->x() == 280; }, 30000));
}

TEST(StatusBar, Setters) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each row checks one label's text and colour after its action. Ping drops the fraction (12.9
    // gives 12, not 13) and must hold values past the int range, and a ping of 0 is a real reading
    // while 0 frames per second shows as dashes. Detection states match as whole, case-sensitive
    // strings: "x" is an error, but "X", "11" and an empty string all mean off.
    const struct {
        const char* name;
        std::function<void(StatusBar&)> act;
        LabelOf label;
        QString text;
        QColor colour;
    } cases[] = {
        {"ping -1", [](StatusBar& b) { b.setPingValue(-1); }, &StatusBar::pingLabel, "Пинг: ---", kWhite},
        {"ping NaN", [=](StatusBar& b) { b.setPingValue(nan); }, &StatusBar::pingLabel, "Пинг: ---", kWhite},
        {"ping inf", [=](StatusBar& b) { b.setPingValue(inf); }, &StatusBar::pingLabel, "Пинг: ---", kWhite},
        {"ping 12.9", [](StatusBar& b) { b.setPingValue(12.9); }, &StatusBar::pingLabel, "Пинг: 12", kWhite},
        {"ping 0", [](StatusBar& b) { b.setPingValue(0); }, &StatusBar::pingLabel, "Пинг: 0", kWhite},
        {"ping beyond int",
         [](StatusBar& b) { b.setPingValue(5e12 + 0.7); }, &StatusBar::pingLabel, "Пинг: 5000000000000", kWhite},
        {"fps 0", [](StatusBar& b) { b.setFpsValue(0); }, &StatusBar::fpsLabel, "FPS: --", kWhite},
        {"fps -1", [](StatusBar& b) { b.setFpsValue(-1); }, &StatusBar::fpsLabel, "FPS: --", kWhite},
        {"fps 1", [](StatusBar& b) { b.setFpsValue(1); }, &StatusBar::fpsLabel, "FPS: 1", kWhite},
        {"fps 30", [](StatusBar& b) { b.setFpsValue(30); }, &StatusBar::fpsLabel, "FPS: 30", kWhite},
        {"cv 1", [](StatusBar& b) { b.setDetectionState("1"); }, &StatusBar::cvLabel, "CV: вкл", {108, 197, 112}},
        {"cv x", [](StatusBar& b) { b.setDetectionState("x"); }, &StatusBar::cvLabel, "CV: ошибка", {229, 83, 75}},
        {"cv ?", [](StatusBar& b) { b.setDetectionState("?"); }, &StatusBar::cvLabel, "CV: ...", {217, 180, 74}},
        {"cv X", [](StatusBar& b) { b.setDetectionState("X"); }, &StatusBar::cvLabel, "CV: выкл", kGrey},
        {"cv empty", [](StatusBar& b) { b.setDetectionState(""); }, &StatusBar::cvLabel, "CV: выкл", kGrey},
        {"cv 11", [](StatusBar& b) { b.setDetectionState("11"); }, &StatusBar::cvLabel, "CV: выкл", kGrey},
        {"joy on", [](StatusBar& b) { b.setJoystickConnected(true); }, &StatusBar::joyLabel, "Пульт: вкл.",
         {17, 97, 48}},
        {"joy off",
         [](StatusBar& b) {
             // Switched on first, so the row proves the way back and not just the starting state.
             b.setJoystickConnected(true);
             b.setJoystickConnected(false);
         },
         &StatusBar::joyLabel, "Пульт: выкл.", kWhite},
        {"stream on", [](StatusBar& b) { b.setStreamActive(true); }, &StatusBar::recLabel, "Запись:", kWhite},
        {"stream off",
         [](StatusBar& b) {
             b.setStreamActive(true);
             b.setStreamActive(false);
         },
         &StatusBar::recTimeLabel, "00:00:00", kIdle},
        {"reset",
         [](StatusBar& b) {
             b.setPingValue(40);
             b.setJoystickConnected(true);
             b.setStreamActive(true);
             // The time reads 00:00:00 right after a recording starts too, so it is the idle
             // colour, not the text, that proves the reset: a recording would leave the label red
             // and an active stream white.
             b.setRecording(true);
             b.resetDefaults();
         },
         &StatusBar::recTimeLabel, "00:00:00", kIdle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bar is never shown; text and colour can be read without drawing.
        StatusBar bar;
        c.act(bar);
        EXPECT_EQ(c.label(bar)->text(), c.text);
        EXPECT_EQ(c.label(bar)->textColor(), c.colour);
    }
}

TEST(StatusBar, ResetLeavesFrameRateAndDetection) {
    StatusBar bar;
    // Every value is moved off its default first, so what the reset keeps can be told from what it
    // clears.
    bar.setFpsValue(25);
    bar.setDetectionState("1");
    bar.setPingValue(40);
    bar.setJoystickConnected(true);
    bar.setStreamActive(true);
    bar.setRecording(true);
    bar.resetDefaults();
    EXPECT_EQ(bar.fpsLabel()->text(), "FPS: 25");
    EXPECT_EQ(bar.cvLabel()->text(), "CV: вкл");
    EXPECT_EQ(bar.pingLabel()->text(), "Пинг: ---");
    EXPECT_EQ(bar.joyLabel()->text(), "Пульт: выкл.");
    EXPECT_EQ(bar.recLabel()->textColor(), kIdle);
    EXPECT_FALSE(bar.recordingClockRunning());
    // The stream flag went back to off with the reset.
    bar.setRecording(false);
    // Ending a recording colours the labels by the remembered stream flag, white for on and grey
    // for off, so grey here shows that the flag itself was cleared and not just the label's
    // colour.
    EXPECT_EQ(bar.recLabel()->textColor(), kIdle);
}

// Hours are not wrapped into days and may grow past two digits: 362405 is 100 hours (360000) plus
// 2405 seconds, which is 40 minutes and 5 seconds.
TEST(StatusBar, RecordingTimeText) {
    const struct {
        qint64 seconds;
        const char* text;
    } cases[] = {
        {0, "00:00:00"},       {59, "00:00:59"},   {60, "00:01:00"},           {3599, "00:59:59"},
        {3725, "01:02:05"},    {86399, "23:59:59"}, {360000, "100:00:00"}, {362405, "100:40:05"},
    };
    for (const auto& c : cases) EXPECT_EQ(recordingTimeText(c.seconds), QString(c.text)) << c.seconds;
}

// The clock runs on its own timer and the labels follow the stream state
// only while no recording runs.
TEST(StatusBar, RecordingClock) {
    Backdrop host(Qt::black, QSize(1000, 40));
    auto* bar = new StatusBar;
    bar->resize(1000, 40);
    host.hold(bar);

    bar->setRecording(true);
    EXPECT_TRUE(bar->recordingClockRunning());
    EXPECT_EQ(bar->recTimeLabel()->text(), "00:00:00");
    EXPECT_EQ(bar->recLabel()->textColor(), kRed);
    EXPECT_EQ(bar->recTimeLabel()->textColor(), kRed);
    // Drawn red, too.
    const QImage img = host.picture();
    // More than 40 of the label's 90 by 32 pixels is enough, since thin digits cover little of it;
    // the tolerance of 25 lets in softened edges.
    EXPECT_GT(countPixels(img, bar->recTimeLabel()->geometry(), [](QRgb c) { return near(c, kRed, 25); }), 40);

    // Sent during the recording, so the labels must stay red now, but the flag is remembered and
    // decides their colour when the recording stops.
    bar->setStreamActive(true);
    EXPECT_EQ(bar->recLabel()->textColor(), kRed);

    // The timer moves the clock by itself; a busy machine may skip a second.
    QElapsedTimer running;
    // Started a little after the recording, so it may lag behind the clock. The extra second in
    // the upper bound covers that: at 990 ms measured, 990 / 1000 + 1 still allows a clock that
    // already shows 1.
    running.start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar->recTimeLabel()->text() != "00:00:00"; }, 30000));
    const QStringList hms = bar->recTimeLabel()->text().split(':');
    ASSERT_EQ(hms.size(), 3);
    EXPECT_EQ(hms[0], "00");
    // Holds because the wait gives up after 30 seconds, well before the first minute.
    EXPECT_EQ(hms[1], "00");
    EXPECT_GE(hms[2].toInt(), 1);
    EXPECT_LE(hms[2].toInt(), running.elapsed() / 1000 + 1);
    // A second start counts from zero again.
    bar->setRecording(true);
    EXPECT_EQ(bar->recTimeLabel()->text(), "00:00:00");

    bar->setRecording(false);
    EXPECT_FALSE(bar->recordingClockRunning());
    EXPECT_EQ(bar->recTimeLabel()->text(), "00:00:00");
    // White, not idle grey, because the stream was switched on while the recording ran.
    EXPECT_EQ(bar->recLabel()->textColor(), kWhite);
    EXPECT_EQ(bar->recTimeLabel()->textColor(), kWhite);
    bar->setStreamActive(false);
    EXPECT_EQ(bar->recLabel()->textColor(), kIdle);
}

}  // namespace
