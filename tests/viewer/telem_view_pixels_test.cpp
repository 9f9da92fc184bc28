// What the window draws, checked on its pixels: the stick dots at chosen
// moments (the glide between samples up to a second apart, the hold across
// a longer gap, the first sample before it begins), the timeline's
// progress, event ticks and marker, and a whole-window picture, which is
// also saved for a person to look at when TARVEX_VIEWER_SCREENSHOTS names
// a folder.
#include "tests/viewer/viewer_fixture.h"

#include <QDir>

#include <cmath>

namespace tarvex::viewer_test {
namespace {


// Where the dot of a box stands for the two channel values.
QPointF dotCentre(int boxLeft, qint16 across, qint16 up) {
    const auto unit = [](qint16 v) { return std::clamp((v + 32767.0) / 65534.0, 0.0, 1.0); };
    return QPointF(boxLeft + 5 + unit(across) * 110, 15 + (1 - unit(up)) * 110);
}

// The drawn dot's centre inside the box.
QPointF drawnDot(const QImage& img, int boxLeft) {
    const auto c = centroid(img, QRect(boxLeft, 10, 121, 121), [](QRgb p) { return near(p, kBlue, 40); });
    return c.value_or(QPointF(-100, -100));
}

TEST_F(ViewerTest, SticksAtChosenMoments) {
    const quint32 t = kTen;
    const std::array<qint16, 16> a = {0, 0, -32767, 0, 1000, 1000};
    const std::array<qint16, 16> b = {32767, 32767, 32767, -32767, 3000, 3000};
    const std::array<qint16, 16> c = {-32767, -32767, 0, 32767, 5000};
    addLog(logName(0), {eventAt(t - 500, "SESSION", "start"), channelsAt(t, a), channelsAt(t + 1000, b),
                        channelsAt(t + 2001, c)});
    open();
    // ch 0..3 glide over the 1000 ms gap, 4..15 jump; the 1001 ms gap holds.
    const struct Row {
        qint64 at;
        std::array<qint16, 5> want;  // channels 0..4
    } rows[] = {
        {t - 500, {0, 0, -32767, 0, 1000}},  // before the first sample: the first sample
        {t, {0, 0, -32767, 0, 1000}},
        {t + 500, {16383, 16383, 0, -16383, 1000}},
        {t + 250, {8191, 8191, -16383, -8191, 1000}},
        {t + 1000, {32767, 32767, 32767, -32767, 3000}},
        {t + 1500, {32767, 32767, 32767, -32767, 3000}},
        {t + 2000, {32767, 32767, 32767, -32767, 3000}},
        {t + 2001, {-32767, -32767, 0, 32767, 5000}},
        {t + 9999, {-32767, -32767, 0, 32767, 5000}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.at - t);
        window->updateViewAt(r.at);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(sticks()->channels[i], r.want[i]) << "channel " << i;
        const QImage img = picture(sticks());
        const QPointF left = drawnDot(img, 10), right = drawnDot(img, 154);
        const QPointF wantLeft = dotCentre(10, r.want[3], r.want[2]);
        const QPointF wantRight = dotCentre(154, r.want[0], r.want[1]);
        EXPECT_NEAR(left.x(), wantLeft.x(), 1.0);
        EXPECT_NEAR(left.y(), wantLeft.y(), 1.0);
        EXPECT_NEAR(right.x(), wantRight.x(), 1.0);
        EXPECT_NEAR(right.y(), wantRight.y(), 1.0);
    }
}

TEST_F(ViewerTest, SticksRestInTheMiddleWithoutChannelRecords) {
    addLog(logName(0), {eventAt(kTen, "SESSION", "start"), pingAt(kTen + 10, 5)});
    open();
    const QImage img = picture(sticks());
    EXPECT_NEAR(drawnDot(img, 10).x(), 70, 1.0);
    EXPECT_NEAR(drawnDot(img, 10).y(), 70, 1.0);
    EXPECT_NEAR(drawnDot(img, 154).x(), 214, 1.0);
    EXPECT_NEAR(drawnDot(img, 154).y(), 70, 1.0);
    // The captions under the boxes.
    EXPECT_GT(countPixels(img, QRect(10, 135, 120, 18), [](QRgb p) { return isBright(p, 110); }), 20);
    EXPECT_GT(countPixels(img, QRect(154, 135, 120, 18), [](QRgb p) { return isBright(p, 110); }), 20);
}

TEST_F(ViewerTest, TimelineDrawsProgressTicksAndMarker) {
    const quint32 t = kTen;
    // Ticks at 0, 25, 50, 75 and 90 % of the log; the code-0 one is patched in.
    addLog(logName(0),
           {eventAt(t, "SESSION", "start"), eventAt(t + 2500, "JOY", "connected"), eventAt(t + 5000, "LINK", "down"),
            eventAt(t + 7500, "LINK", "up"), eventAt(t + 9000, "SESSION", "start"), pingAt(t + 10000, 5)},
           [](StationLog& l) { l.bytes[l.offsets[4] + 5] = 0; });
    open();
    Timeline* bar = timeline();
    const int w = bar->width(), h = bar->height(), c = h / 2;
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(w * 4 / 10, c));
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(w * 4 / 10, c));
    const int x = int(double(bar->position - t) / 10000 * w);

    const QImage img = picture(bar);
    const struct Tick {
        double at;
        QColor colour;
    } ticks[] = {{0.25, kAmber}, {0.5, kRed}, {0.75, kGreen}, {0.9, kAmber}};
    for (const Tick& tick : ticks) {
        SCOPED_TRACE(tick.at);
        const int m = int(tick.at * w);
        EXPECT_TRUE(near(img.pixel(m, 2), tick.colour, 8));
        EXPECT_TRUE(near(img.pixel(m, h - 3), tick.colour, 8));
        EXPECT_FALSE(near(img.pixel(m + 3, 2), tick.colour, 40));  // 3 pixels wide
    }
    EXPECT_TRUE(near(img.pixel(1, 2), kGreen, 8));  // the session start at the left edge
    // Progress in blue up to the marker, the bare track after it, a white marker.
    EXPECT_TRUE(near(img.pixel(x / 2, c), kBlue, 8));
    EXPECT_FALSE(near(img.pixel((x + w) / 2, c), kBlue, 60));
    EXPECT_TRUE(isBright(img.pixel(x, c), 230));
    EXPECT_GT(countNear(img, QRect(x - 9, c - 9, 19, 19), kBlue, 30), 20);  // its blue ring
}

TEST_F(ViewerTest, WindowAtAChosenMoment) {
    const quint32 t = kTen;
    std::vector<LogStep> steps = {eventAt(t, "SESSION", "start"), eventAt(t + 300, "JOY", "connected: Thrustmaster"),
                                  eventAt(t + 1200, "CONN", "127.0.0.1"), eventAt(t + 40000, "LINK", "down"),
                                  eventAt(t + 44000, "LINK", "up")};
    for (int i = 0; i < 300; ++i) {
        const double a = i / 20.0;
        steps.push_back(channelsAt(t + 400 + 200 * i, {qint16(20000 * std::sin(a)), qint16(15000 * std::cos(a)),
                                                       qint16(-20000 + 100 * i), qint16(8000 * std::sin(a / 2))}));
        if (i % 5 == 0) {
            steps.push_back(pingAt(t + 400 + 200 * i, 30 + i / 4));
            steps.push_back(boardAt(t + 400 + 200 * i, 20 + i / 10, 55 + i / 20));
        }
    }
    addLog(logName(0), {eventAt(t, "SESSION", "start")});
    // Cut short, as a crash of the station leaves it: the longest info text
    // still fits the window's width.
    addLog(logName(1), steps, [](StationLog& l) { l.bytes.chop(3); });
    open();
    EXPECT_TRUE(text("infoLabel").contains("последняя запись неполная"));
    Timeline* bar = timeline();
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(bar->width() * 6 / 10, bar->height() / 2));
    const QImage img = picture();
    if (const QByteArray dir = qgetenv("TARVEX_VIEWER_SCREENSHOTS"); !dir.isEmpty()) {
        QDir().mkpath(QString::fromLocal8Bit(dir));
        EXPECT_TRUE(img.save(QString::fromLocal8Bit(dir) + "/viewer.png"));
    }
    EXPECT_EQ(img.size(), QSize(1180, 560) * window->devicePixelRatio());
    // The page is the dark background; the sticks' boxes and the readouts
    // stand out on it.
    EXPECT_TRUE(near(img.pixel(img.width() - 3, img.height() - 3), QColor(0x1c, 0x1c, 0x1e), 4));
    const QRect sticksArea(sticks()->mapTo(window.get(), QPoint(0, 0)), sticks()->size());
    EXPECT_GT(countNear(img, sticksArea, kBlue, 30), 200);
    EXPECT_EQ(text("linkLabel"), "Связь с бортом: восстановлена");
    EXPECT_EQ(text("joystickLabel"), "Пульт: подключён");
    EXPECT_TRUE(text("pingLabel").endsWith(" мс"));
    EXPECT_EQ(text("eventLabel"), "Последнее событие: Связь восстановлена");
}

}  // namespace
}  // namespace tarvex::viewer_test
