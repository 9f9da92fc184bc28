// What the video widget's tests share: a look inside the widget, the
// board's video sent to the widget's port, the widget's log lines, and
// GStreamer buffers made up in memory.
#pragma once

#include <gtest/gtest.h>

#include <gst/gst.h>

#include <QHostAddress>
#include <QImage>
#include <QLabel>
#include <QMutex>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "station/video/video_widget.h"
#include "tests/peers/video_source/video_source.h"

// Reads and sets the widget's insides for the tests (a friend of it).
struct VideoWidgetProbe {
    static GstElement* pipeline(VideoWidget& w) { return w.pipeline; }
    // The pipeline's UDP source (a reference the caller drops).
    static GstElement* udpSource(VideoWidget& w) {
        if (!w.pipeline) return nullptr;
        GstElement* found = nullptr;
        GstIterator* it = gst_bin_iterate_sources(GST_BIN(w.pipeline));
        GValue item = G_VALUE_INIT;
        while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            GstElement* e = GST_ELEMENT(g_value_get_object(&item));
            if (g_str_equal(GST_OBJECT_NAME(gst_element_get_factory(e)), "udpsrc"))
                found = GST_ELEMENT(gst_object_ref(e));
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(it);
        return found;
    }
    // The port the UDP source listens on (the tests construct the widget
    // with port 0, so that the system picks a free one).
    static int boundPort(VideoWidget& w) { return w.listeningPort(); }
    // An element of the pipeline by name (a reference the caller drops).
    static GstElement* element(VideoWidget& w, const char* name) {
        return w.pipeline ? gst_bin_get_by_name(GST_BIN(w.pipeline), name) : nullptr;
    }
    static QLabel* noLinkLabel(VideoWidget& w) { return w.noLinkLabel; }
    // The watchdog's clock; before the first start.
    static void setClock(VideoWidget& w, qint64 (*clock)()) { w.clockMs = clock; }
    static int watchdogTicks(VideoWidget& w) { return w.noLinkTicks; }
    // The last picture handed over for showing, and now, on the widget's
    // own clock (the one its no-video limit counts on).
    static qint64 lastShownMs(VideoWidget& w) { return w.lastDecodedMs.load(); }
    static qint64 nowMs(VideoWidget& w) { return w.clockMs(); }
    static qint64 lastPresentMs(VideoWidget& w) {
        QMutexLocker lock(&w.frameMutex);
        return w.lastPresentMs;
    }
    static void present(VideoWidget& w, GstBuffer* b, int width, int height, int stride) {
        w.presentFrame(b, width, height, stride);
    }
    static void setIndices(VideoWidget& w, int front, int painting) {
        QMutexLocker lock(&w.frameMutex);
        w.frontIndex = front;
        w.paintingIndex = painting;
    }
    static int frontIndex(VideoWidget& w) {
        QMutexLocker lock(&w.frameMutex);
        return w.frontIndex;
    }
    static QImage frame(VideoWidget& w, int i) {
        QMutexLocker lock(&w.frameMutex);
        return w.frames[i];
    }
    static qint64 shortBuffers(VideoWidget& w) {
        QMutexLocker lock(&w.frameMutex);
        return w.shortBuffersTotal;
    }
    static QRect videoRect(VideoWidget& w) { return w.videoRect; }

    // Render diagnostics with made-up times: the tick stops, so that only
    // the test drives the counters.
    static void stopDiagTimer(VideoWidget& w) { w.diagTimer.stop(); }
    static void tickAt(VideoWidget& w, qint64 now) { w.diagTickAt(now); }
    static void flushAt(VideoWidget& w, qint64 now) { w.diagFlush(now); }
    struct Stats {
        int fpsFrames, statFrames, paintCount;
        qint64 gapTotal, gapMax, paintTotal, paintMax, presentLagMax, guiStallMax, lastFlush;
    };
    static Stats stats(VideoWidget& w) {
        QMutexLocker lock(&w.frameMutex);
        return {w.fpsFrames,     w.statFrames, w.paintCount,      w.gapTotalMs,
                w.gapMaxMs,      w.paintTotalMs, w.paintMaxMs,    w.presentLagMaxMs,
                w.guiStallMaxMs, w.lastFlushMs};
    }
    static void setStats(VideoWidget& w, const Stats& s) {
        QMutexLocker lock(&w.frameMutex);
        w.fpsFrames = s.fpsFrames;
        w.statFrames = s.statFrames;
        w.paintCount = s.paintCount;
        w.gapTotalMs = s.gapTotal;
        w.gapMaxMs = s.gapMax;
        w.paintTotalMs = s.paintTotal;
        w.paintMaxMs = s.paintMax;
        w.presentLagMaxMs = s.presentLagMax;
        w.guiStallMaxMs = s.guiStallMax;
    }
};

namespace videotest {

using namespace std::chrono_literals;

// gst_init once per program.
void initGstreamer();

// The base of the widget's test fixtures: GStreamer ready for the suite.
class VideoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initGstreamer(); }
};

// A fixture whose program folder, where render_diag.log goes, is a fresh
// temporary folder.
class RenderLogTest : public VideoTest {
protected:
    void SetUp() override;
    void TearDown() override;
    QString renderLog() const;
    QString renderLogPath() const;

private:
    QTemporaryDir dir_;
};

// A tightly packed blue-green-red-alpha buffer of one colour, with `extra`
// bytes cut off its end (negative) or added to it.
GstBuffer* solidBuffer(int width, int height, int stride, QRgb colour, int sizeChange = 0);

// The lines the widget logs (category "tarvex.video") while it lives,
// each as "<level> <text>" with level D, I, W or C.
class VideoLog {
public:
    VideoLog();
    ~VideoLog();
    QStringList lines() const;
    bool contains(const QString& text) const;
    int count(const QString& text) const;
    // Waits, running the GUI, until a line holds the text.
    bool waitFor(const QString& text, int timeoutMs = 20000) const;
};

// The board's video, sent as RTP to the widget's port on 127.0.0.1.
class BoardVideo {
public:
    explicit BoardVideo(orvix::test::VideoSourceSettings settings);
    ~BoardVideo();
    // Starts sending to the started widget's port, the widget taking this
    // sender's video; a failed start fails the test.
    void start(VideoWidget& w);
    // Starts sending to a port, without telling any widget.
    void start(int port);
    // Where the packets come from.
    QHostAddress address() const;
    quint16 senderPort() const;
    void stop();
    orvix::test::VideoSource& source() { return *source_; }

private:
    orvix::test::RtpUdpSender sender_;
    bool open_ = false;
    std::unique_ptr<orvix::test::VideoSource> source_;
};

// The widget as a test shows it: offscreen at a size, listening on a port
// the system picked.
std::unique_ptr<VideoWidget> shownWidget(int width, int height);

// Waits, running the GUI, until the widget holds a frame of that size.
bool waitForFrame(VideoWidget& w, int width, int height, int timeoutMs = 30000);

// The frame numbers (frame_stamp.h) of the pictures the widget's running
// pipeline decodes, read as each enters its sink: a picture counts only
// when it came out of the decoder whole enough for its stamp to read.
class DecodedStamps {
public:
    explicit DecodedStamps(VideoWidget& w);
    ~DecodedStamps();
    DecodedStamps(const DecodedStamps&) = delete;
    DecodedStamps& operator=(const DecodedStamps&) = delete;
    bool attached() const { return pad_ != nullptr; }
    // Distinct numbers seen from `from` up to, not including, `to`.
    int countIn(std::uint64_t from, std::uint64_t to) const;
    // The highest number seen, -1 before any.
    std::int64_t highest() const;

    struct State;

private:
    GstPad* pad_ = nullptr;
    unsigned long probe_ = 0;
    std::shared_ptr<State> state_;
};

// The frame number drawn into the newest frame (frame_stamp.h), if any.
std::optional<std::uint16_t> stampOf(VideoWidget& w);

// A picture of what the widget shows now.
QImage grabbed(QWidget& w);

// How far apart two colours are, the largest channel difference.
int colourDistance(QRgb a, QRgb b);

}  // namespace videotest
