// Render diagnostics with verbose diagnostics on: the five-second
// statistics line in render_diag.log, from set counters and from the real
// tick with no video.
#include "tests/station/video/video_test_support.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdlib>

#include "station/base/app_dir.h"
#include "station/base/log_categories.h"
#include "station/video/video_widget.h"

namespace {

using namespace videotest;

// The verbose switch is worked out once per process: on for this program.
const bool g_verbose = [] {
    setenv("TARVEX_VERBOSE", "1", 1);
    return true;
}();

class VideoDiagnosticsVerboseTest : public RenderLogTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_verbose);
        ASSERT_TRUE(diagVerbose());
        RenderLogTest::SetUp();
    }
};

TEST_F(VideoDiagnosticsVerboseTest, StatisticsLineReportsTheWindow) {
    const struct {
        VideoWidgetProbe::Stats stats;
        const char* expected;
    } cases[] = {
        {{0, 100, 4, 3333, 50, 10, 5, 40, 12, 0},
         "frames=100 gap avg/max=33/50 ms | paint avg/max=2/5 ms | present-lag max=40 ms | "
         "gui-stall max=12 ms"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "frames=0 gap avg/max=0/0 ms | paint avg/max=0/0 ms | present-lag max=0 ms | "
         "gui-stall max=0 ms"},
        {{0, 3, 3, -30, -5, 7, 7, -2, -20, 0},
         "frames=3 gap avg/max=-10/-5 ms | paint avg/max=2/7 ms | present-lag max=-2 ms | "
         "gui-stall max=-20 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        QFile::remove(renderLogPath());
        VideoWidget w(0);
        VideoWidgetProbe::stopDiagTimer(w);
        VideoWidgetProbe::setStats(w, c.stats);
        VideoWidgetProbe::flushAt(w, 1'700'000'000'000);
        const QRegularExpression line(R"(^stat \d\d:\d\d:\d\d\.\d\d\d: (.*)\n$)");
        const auto m = line.match(renderLog());
        ASSERT_TRUE(m.hasMatch()) << renderLog().toStdString();
        EXPECT_EQ(m.captured(1).toStdString(), c.expected);
        EXPECT_EQ(VideoWidgetProbe::stats(w).statFrames, 0);
    }
}

// No video: about five seconds after construction a line with no frames.
TEST_F(VideoDiagnosticsVerboseTest, RealTickWritesALineEveryFiveSeconds) {
    VideoWidget w(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return renderLog().contains("stat "); }, 30000));
    EXPECT_TRUE(renderLog().contains(QRegularExpression(
        R"(stat \d\d:\d\d:\d\d\.\d\d\d: frames=0 gap avg/max=0/0 ms \| paint avg/max=)")))
        << renderLog().toStdString();
}

}  // namespace
