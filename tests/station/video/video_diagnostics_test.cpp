// Render diagnostics with verbose diagnostics off: the frame rate of each
// window, the GUI stall and its hitch lines in render_diag.log (from
// made-up tick times, and from a real stall of the GUI thread), and the
// statistics window closed every five seconds without a line.
#include "tests/station/video/video_test_support.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <cstdlib>

#include "station/base/app_dir.h"
#include "station/base/log_categories.h"
#include "station/video/video_widget.h"
#include "tests/station/base/planted_link.h"

namespace {

using namespace videotest;

// The verbose switch is worked out once per process: this program runs
// with it off, whatever the caller's environment holds.
const bool g_quiet = [] {
    unsetenv("TARVEX_VERBOSE");
    static QTemporaryDir home;
    setenv("XDG_DATA_HOME", home.path().toUtf8().constData(), 1);
    return true;
}();

class VideoDiagnosticsTest : public RenderLogTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_quiet);
        ASSERT_FALSE(diagVerbose());
        RenderLogTest::SetUp();
    }
};

void presentFrames(VideoWidget& w, int n) {
    GstBuffer* b = solidBuffer(4, 2, 16, qRgb(1, 1, 1));
    for (int i = 0; i < n; ++i) VideoWidgetProbe::present(w, b, 4, 2, 16);
    gst_buffer_unref(b);
}

// Frames presented in a window, over the window's length.
TEST_F(VideoDiagnosticsTest, FrameRateOfEachWindow) {
    const struct {
        int frames;
        qint64 windowMs;
        int fps;
    } cases[] = {{30, 1010, 29}, {0, 1000, 0}, {60, 2000, 30}, {31, 1000, 31}, {25, 999, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " in " << c.windowMs);
        VideoWidget w(0);
        VideoWidgetProbe::stopDiagTimer(w);
        QSignalSpy fps(&w, &VideoWidget::fpsChanged);
        const qint64 t0 = 1'700'000'000'000;
        VideoWidgetProbe::tickAt(w, t0);
        presentFrames(w, c.frames);
        VideoWidgetProbe::tickAt(w, t0 + c.windowMs);
        if (c.fps < 0) {
            EXPECT_EQ(fps.count(), 0) << "the window is not over yet";
            continue;
        }
        ASSERT_EQ(fps.count(), 1);
        EXPECT_EQ(fps.at(0).at(0).toInt(), c.fps);
        EXPECT_EQ(VideoWidgetProbe::stats(w).fpsFrames, 0);
        // The next window starts at that tick.
        VideoWidgetProbe::tickAt(w, t0 + c.windowMs + 999);
        EXPECT_EQ(fps.count(), 1);
        VideoWidgetProbe::tickAt(w, t0 + c.windowMs + 1000);
        ASSERT_EQ(fps.count(), 2);
        EXPECT_EQ(fps.at(1).at(0).toInt(), 0);
    }
}

// The tick's lateness beyond its 20 ms: the largest is kept, and one over
// 60 ms writes a hitch line.
TEST_F(VideoDiagnosticsTest, LateTicksAreStallsAndLongOnesHitches) {
    const struct {
        qint64 apart;
        qint64 stall;
        bool hitch;
    } cases[] = {{20, 0, false}, {70, 50, false}, {80, 60, false}, {81, 61, true}, {520, 500, true}};
    const QRegularExpression line(R"(^hitch \d\d:\d\d:\d\d\.\d\d\d: gui-stall=(\d+) ms\n$)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.apart);
        QFile::remove(renderLogPath());
        VideoWidget w(0);
        VideoWidgetProbe::stopDiagTimer(w);
        const qint64 t0 = 1'700'000'000'000;
        VideoWidgetProbe::tickAt(w, t0);
        VideoWidgetProbe::tickAt(w, t0 + 20);
        VideoWidgetProbe::tickAt(w, t0 + 20 + c.apart);
        VideoWidgetProbe::tickAt(w, t0 + 40 + c.apart);
        EXPECT_EQ(VideoWidgetProbe::stats(w).guiStallMax, c.stall);
        const QString text = renderLog();
        if (!c.hitch) {
            EXPECT_TRUE(text.isEmpty()) << text.toStdString();
            continue;
        }
        const auto m = line.match(text);
        ASSERT_TRUE(m.hasMatch()) << text.toStdString();
        EXPECT_EQ(m.captured(1).toLongLong(), c.stall);
    }
}

// The hitch line's file is private, ends its lines as the platform does,
// and is never reached through a link that "nobody" left at its name in a
// program folder that every user may write: the line is dropped then, the
// root-only file stays as it was.
TEST_F(VideoDiagnosticsTest, RenderLogIsPrivateAndNeverFollowsAPlantedLink) {
    const auto hitch = [] {
        VideoWidget w(0);
        VideoWidgetProbe::stopDiagTimer(w);
        const qint64 t0 = 1'700'000'000'000;
        VideoWidgetProbe::tickAt(w, t0);
        VideoWidgetProbe::tickAt(w, t0 + 200);
    };
    hitch();
    EXPECT_TRUE(renderLog().endsWith(QStringLiteral(" ms\n"))) << renderLog().toStdString();
    EXPECT_FALSE(renderLog().contains(QLatin1Char('\r')));
    EXPECT_EQ(tarvex::test::modeOf(renderLogPath()), 0600u);

    tarvex::test::PlantedLinkRig rig;
    ASSERT_TRUE(rig.ok());
    ASSERT_EQ(rig.plant(QStringLiteral("render_diag.log"), rig.secretFile()), "");
    setApplicationDir(rig.appDir());
    hitch();
    EXPECT_TRUE(rig.secretsUntouched());
}

// Every five seconds the statistics window closes: without verbose
// diagnostics no line, but the counters start again.
TEST_F(VideoDiagnosticsTest, StatisticsWindowRestartsWithoutALine) {
    VideoWidget w(0);
    VideoWidgetProbe::stopDiagTimer(w);
    const qint64 t0 = 1'700'000'000'000;
    VideoWidgetProbe::tickAt(w, t0);
    VideoWidgetProbe::setStats(w, {3, 100, 7, 3333, 80, 70, 30, 45, 12, 0});
    for (qint64 t = t0 + 20; t < t0 + 5000; t += 20) VideoWidgetProbe::tickAt(w, t);
    EXPECT_EQ(VideoWidgetProbe::stats(w).statFrames, 100);
    VideoWidgetProbe::tickAt(w, t0 + 5000);
    const auto s = VideoWidgetProbe::stats(w);
    EXPECT_EQ(s.statFrames, 0);
    EXPECT_EQ(s.gapTotal, 0);
    EXPECT_EQ(s.gapMax, 0);
    EXPECT_EQ(s.paintCount, 0);
    EXPECT_EQ(s.paintTotal, 0);
    EXPECT_EQ(s.paintMax, 0);
    EXPECT_EQ(s.presentLagMax, 0);
    EXPECT_EQ(s.guiStallMax, 0);
    EXPECT_EQ(s.lastFlush, t0 + 5000);
    EXPECT_TRUE(renderLog().isEmpty());
}

// Frames counted as they are presented, with the gaps between them; a
// short buffer is reported at the next flush.
TEST_F(VideoDiagnosticsTest, PresentedFramesAndShortBuffersAreCounted) {
    VideoLog log;
    VideoWidget w(0);
    VideoWidgetProbe::stopDiagTimer(w);
    presentFrames(w, 5);
    GstBuffer* shortOne = solidBuffer(4, 2, 16, qRgb(1, 1, 1), -1);
    VideoWidgetProbe::present(w, shortOne, 4, 2, 16);
    VideoWidgetProbe::present(w, shortOne, 4, 2, 16);
    gst_buffer_unref(shortOne);
    const auto s = VideoWidgetProbe::stats(w);
    EXPECT_EQ(s.statFrames, 5);
    EXPECT_EQ(s.fpsFrames, 5);
    EXPECT_GE(s.gapTotal, 0);
    VideoWidgetProbe::flushAt(w, 1'700'000'000'000);
    EXPECT_TRUE(log.contains("W Dropped 2 video frames shorter than their rows"));
    VideoWidgetProbe::flushAt(w, 1'700'000'005'000);
    EXPECT_EQ(log.count("Dropped"), 1);
}

// The real 20 ms tick: with no video the frame rate is 0 every second;
// a GUI thread held up for a while writes a hitch line.
TEST_F(VideoDiagnosticsTest, RealTickReportsNoFramesAndAStalledGui) {
    VideoWidget w(0);
    QSignalSpy fps(&w, &VideoWidget::fpsChanged);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fps.count() >= 2; }, 20000));
    for (const auto& args : fps) EXPECT_EQ(args.at(0).toInt(), 0);

    QElapsedTimer held;
    held.start();
    while (held.elapsed() < 150) {
        // The GUI thread is busy and handles no events.
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return renderLog().startsWith("hitch "); }, 10000));
    const auto m = QRegularExpression(R"(gui-stall=(\d+) ms)").match(renderLog());
    ASSERT_TRUE(m.hasMatch());
    EXPECT_GT(m.captured(1).toInt(), 60);
}

}  // namespace
