// The receive pipeline with real H.264 RTP from the test board's video
// source: what it is built of, decoded frames of the right size and
// colours painted into the widget, the stream state and the no-video label
// while nothing arrives, after the sender stops and around a visible
// centre panel, stop and start again, bus messages, and a missing decoder.
#include "tests/station/video/video_test_support.h"

#include <gst/gst.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QElapsedTimer>
#include <QSignalSpy>

#include <algorithm>
#include <atomic>
#include <vector>

#include "station/video/video_widget.h"

namespace {

using namespace videotest;
using orvix::test::VideoSourceSettings;

using VideoPipelineTest = VideoTest;

VideoSourceSettings board(const char* pattern, int width, int height) {
    return {.pattern = pattern, .width = width, .height = height};
}

// What the launch description builds, element by element in data order.
TEST_F(VideoPipelineTest, PipelineIsBuiltAsDescribed) {
    VideoLog log;
    VideoWidget w(0);
    w.start();
    GstElement* pipeline = VideoWidgetProbe::pipeline(w);
    ASSERT_NE(pipeline, nullptr);
    EXPECT_TRUE(log.contains("I Pipeline initialized on port 0"));

    std::vector<std::string> factories;
    GstIterator* it = gst_bin_iterate_sorted(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        GstElement* e = GST_ELEMENT(g_value_get_object(&item));
        factories.insert(factories.begin(), GST_OBJECT_NAME(gst_element_get_factory(e)));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    const std::vector<std::string> expected = {
        "udpsrc",      "rtpjitterbuffer", "rtph264depay", "h264parse", "tee",
        "queue",       "avdec_h264",      "videoconvert", "capsfilter", "appsink"};
    EXPECT_EQ(factories, expected);

    auto property = [&](const char* factory, const char* name) {
        GstIterator* all = gst_bin_iterate_elements(GST_BIN(pipeline));
        GValue v = G_VALUE_INIT;
        std::string text;
        while (gst_iterator_next(all, &v) == GST_ITERATOR_OK) {
            GstElement* e = GST_ELEMENT(g_value_get_object(&v));
            if (std::string(GST_OBJECT_NAME(gst_element_get_factory(e))) == factory) {
                GValue p = G_VALUE_INIT;
                g_object_get_property(G_OBJECT(e), name, &p);
                gchar* s = gst_value_serialize(&p);
                text = s ? s : "";
                g_free(s);
                g_value_unset(&p);
            }
            g_value_reset(&v);
        }
        g_value_unset(&v);
        gst_iterator_free(all);
        return text;
    };
    const struct {
        const char* factory;
        const char* property;
        const char* value;
    } settings[] = {
        {"udpsrc", "caps", "\"application/x-rtp\\,\\ media\\=\\(string\\)video\\,\\ "
                           "encoding-name\\=\\(string\\)H264\""},
        {"rtpjitterbuffer", "latency", "150"},
        {"rtpjitterbuffer", "do-lost", "true"},
        {"h264parse", "config-interval", "-1"},
        {"capsfilter", "caps", "\"video/x-raw\\,\\ format\\=\\(string\\)BGRA\""},
        {"appsink", "sync", "false"},
    };
    for (const auto& s : settings)
        EXPECT_EQ(property(s.factory, s.property), s.value) << s.factory << " " << s.property;

    // The source reads the widget's own socket: on every address, the port
    // not shared.
    GstElement* source = VideoWidgetProbe::udpSource(w);
    ASSERT_NE(source, nullptr);
    GObject* given = nullptr;
    g_object_get(source, "socket", &given, nullptr);
    gst_object_unref(source);
    ASSERT_NE(given, nullptr);
    int fd = -1;
    g_object_get(given, "fd", &fd, nullptr);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
    EXPECT_EQ(ntohl(local.sin_addr.s_addr), quint32(INADDR_ANY));
    EXPECT_EQ(ntohs(local.sin_port), VideoWidgetProbe::boundPort(w));
    int reuse = -1;
    length = sizeof reuse;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0);
    EXPECT_EQ(reuse, 0);
    g_object_unref(given);

    GstElement* tee = VideoWidgetProbe::element(w, "stream_tee");
    GstElement* sink = VideoWidgetProbe::element(w, "video_sink");
    EXPECT_NE(tee, nullptr);
    EXPECT_NE(sink, nullptr);
    if (tee) gst_object_unref(tee);
    if (sink) gst_object_unref(sink);
    EXPECT_GT(VideoWidgetProbe::boundPort(w), 0);
}

// Real frames: the size of the sent picture, the pattern's colours in
// the widget's frame and on the screen, scaled with its aspect ratio.
TEST_F(VideoPipelineTest, DecodedFramesHaveTheSentSizeAndColours) {
    const struct {
        const char* pattern;
        int width, height;
        // Points of the frame as fractions of its size, with their colour.
        std::vector<std::tuple<double, double, QRgb>> points;
    } cases[] = {
        {"red", 320, 240, {{0.5, 0.5, qRgb(255, 0, 0)}}},
        {"green", 640, 360, {{0.5, 0.5, qRgb(0, 255, 0)}}},
        {"blue", 480, 270, {{0.25, 0.75, qRgb(0, 0, 255)}}},
        // The bars: white, yellow, cyan, green, magenta, red, blue.
        {"smpte",
         640,
         480,
         {{1 / 14.0, 0.3, qRgb(255, 255, 255)},
          {3 / 14.0, 0.3, qRgb(255, 255, 0)},
          {5 / 14.0, 0.3, qRgb(0, 255, 255)},
          {7 / 14.0, 0.3, qRgb(0, 255, 0)},
          {9 / 14.0, 0.3, qRgb(255, 0, 255)},
          {11 / 14.0, 0.3, qRgb(255, 0, 0)},
          {13 / 14.0, 0.3, qRgb(0, 0, 255)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        // A wide widget: the frame is drawn full height and centred.
        auto w = shownWidget(800, 300);
        QSignalSpy active(w.get(), &VideoWidget::streamActiveChanged);
        w->start();
        BoardVideo video(board(c.pattern, c.width, c.height));
        video.start(*w);
        ASSERT_TRUE(waitForFrame(*w, c.width, c.height));
        // A few more frames, past the first pictures of a fresh decoder.
        const std::uint64_t sent = video.source().framesSent();
        ASSERT_TRUE(QTest::qWaitFor([&] { return video.source().framesSent() > sent + 5; }, 30000));
        QImage frame;
        ASSERT_TRUE(w->currentFrame(frame));
        EXPECT_EQ(frame.format(), QImage::Format_ARGB32);

        const int sh = 300;
        const int sw = c.width * sh / c.height;
        const int ox = (800 - sw) / 2;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return VideoWidgetProbe::videoRect(*w) == QRect(ox, 0, sw, sh); }, 10000));
        const QImage screen = grabbed(*w);
        for (const auto& [fx, fy, colour] : c.points) {
            const QRgb inFrame = frame.pixel(int(fx * c.width), int(fy * c.height));
            EXPECT_LE(colourDistance(inFrame, colour), 24)
                << fx << "," << fy << " frame " << std::hex << inFrame;
            const QRgb shown = screen.pixel(ox + int(fx * sw), int(fy * sh));
            EXPECT_LE(colourDistance(shown, colour), 24)
                << fx << "," << fy << " screen " << std::hex << shown;
        }
        // Black bars beside the picture.
        EXPECT_EQ(screen.pixel(ox / 2, sh / 2), qRgb(0, 0, 0));
        EXPECT_EQ(screen.pixel(800 - ox / 2, sh / 2), qRgb(0, 0, 0));
        EXPECT_TRUE(w->isStreamActive());
        ASSERT_EQ(active.count(), 1);
        EXPECT_EQ(active.at(0).at(0).toBool(), true);
        EXPECT_FALSE(VideoWidgetProbe::noLinkLabel(*w)->isVisible());
        if (std::string(c.pattern) == "smpte") screen.save("/tmp/tarvex_video_smpte.png");
    }
}

// The label and the stream state: never before the first start; a second
// after a start that brings no frames (the pipeline plays all the same);
// gone with the first frame; back a second after the frames stop; held
// back by another visible centre panel; back after stop.
TEST_F(VideoPipelineTest, NoVideoLabelFollowsTheArrivingFrames) {
    auto w = shownWidget(960, 540);
    QLabel* label = VideoWidgetProbe::noLinkLabel(*w);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("НЕТ ВИДЕО"));
    EXPECT_EQ(label->size(), QSize(800, 250));
    EXPECT_EQ(label->pos(), QPoint(80, 145));
    QSignalSpy active(w.get(), &VideoWidget::streamActiveChanged);
    QSignalSpy fps(w.get(), &VideoWidget::fpsChanged);

    // Two frame-rate windows pass without a start: no label.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fps.count() >= 2; }, 20000));
    EXPECT_FALSE(label->isVisible());

    w->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return label->isVisible(); }, 20000));
    GstElement* source = VideoWidgetProbe::udpSource(*w);
    ASSERT_NE(source, nullptr);
    GstState state = GST_STATE_NULL;
    gst_element_get_state(source, &state, nullptr, 0);
    gst_object_unref(source);
    EXPECT_EQ(state, GST_STATE_PLAYING);
    EXPECT_FALSE(w->isStreamActive()) << "a playing source on a silent port is no video";
    EXPECT_EQ(active.count(), 0);
    const QImage shown = grabbed(*w);
    shown.save("/tmp/tarvex_video_nolink.png");

    BoardVideo video(board("ball", 320, 240));
    video.start(*w);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->isStreamActive(); }, 30000));
    EXPECT_FALSE(label->isVisible());
    ASSERT_EQ(active.count(), 1);
    EXPECT_TRUE(active.at(0).at(0).toBool());

    // No sooner than a second after the last picture shown, which may come
    // after the sender's stop, counted from that picture on the widget's own
    // clock; a slow machine only makes it later, so the exact limit is held
    // by the case below on a clock the test drives.
    video.stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return label->isVisible(); }, 20000));
    EXPECT_GE(VideoWidgetProbe::nowMs(*w) - VideoWidgetProbe::lastShownMs(*w), 1000);
    EXPECT_FALSE(w->isStreamActive());
    ASSERT_EQ(active.count(), 2);
    EXPECT_FALSE(active.at(1).at(0).toBool());

    // Another centred panel in view keeps the label hidden.
    QLabel panel(QStringLiteral("panel"));
    panel.setFixedSize(200, 100);
    w->addCenterOverlay(&panel);
    panel.show();
    video.start(*w);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->isStreamActive(); }, 30000));
    video.stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->isStreamActive(); }, 20000));
    const int ticks = fps.count();
    ASSERT_TRUE(QTest::qWaitFor([&] { return fps.count() >= ticks + 2; }, 20000));
    EXPECT_FALSE(label->isVisible());
    panel.hide();
    ASSERT_TRUE(QTest::qWaitFor([&] { return label->isVisible(); }, 20000));
    panel.setParent(nullptr);

    // Frames again, then stop: inactive once, the label a second later.
    video.start(*w);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->isStreamActive(); }, 30000));
    const int before = active.count();
    // Here the limit counts from the stop itself.
    QElapsedTimer sinceStop;
    sinceStop.start();
    w->stop();
    EXPECT_EQ(active.count(), before + 1);
    EXPECT_FALSE(active.last().at(0).toBool());
    EXPECT_FALSE(label->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return label->isVisible(); }, 20000));
    EXPECT_GE(sinceStop.elapsed(), 1000);
    EXPECT_LT(sinceStop.elapsed(), 4000);
    EXPECT_EQ(active.count(), before + 1) << "no frame of the stopped pipeline counts";
    QImage none;
    EXPECT_FALSE(w->currentFrame(none));
}

// The watchdog on a clock the test drives: after a stop, an end of stream,
// an error (the frames having stopped) or the frames stopping alone, the
// label stays hidden until the no-video limit of one second has passed on
// that clock from that moment, and shows at the watchdog's next look once
// it has.
std::atomic<qint64> g_now{1'000'000};
qint64 drivenClock() { return g_now.load(); }

// Runs the GUI until the watchdog has looked n more times.
bool watchdogLooks(VideoWidget& w, int n) {
    const int from = VideoWidgetProbe::watchdogTicks(w);
    return QTest::qWaitFor([&] { return VideoWidgetProbe::watchdogTicks(w) >= from + n; }, 30000);
}

TEST_F(VideoPipelineTest, NoVideoLabelWaitsTheLimitFromTheLastFrameOrTheStop) {
    enum class Cause { stop, endOfStream, error, framesStop };
    const struct {
        const char* name;
        Cause cause;
    } cases[] = {
        {"stop", Cause::stop},
        {"end of stream", Cause::endOfStream},
        {"error", Cause::error},
        {"frames stop", Cause::framesStop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = shownWidget(320, 240);
        VideoWidgetProbe::setClock(*w, &drivenClock);
        w->start();
        VideoSourceSettings settings = board("ball", 320, 240);
        settings.stampFrames = true;
        BoardVideo video(settings);
        video.start(*w);
        ASSERT_TRUE(QTest::qWaitFor([&] { return w->isStreamActive(); }, 30000));
        const DecodedStamps decoded(*w);
        ASSERT_TRUE(decoded.attached());
        QLabel* label = VideoWidgetProbe::noLinkLabel(*w);
        qint64 from = g_now.load();
        if (c.cause == Cause::stop) {
            w->stop();
        } else {
            video.stop();
            // The frames still on their way are shown first: none decoded
            // for three looks of the watchdog. Counted by their numbers, not
            // by their present time, which the driven clock keeps still.
            int quiet = 0;
            std::int64_t last = decoded.highest();
            while (quiet < 3) {
                ASSERT_TRUE(watchdogLooks(*w, 1));
                const std::int64_t now = decoded.highest();
                quiet = now == last ? quiet + 1 : 0;
                last = now;
            }
            EXPECT_TRUE(w->isStreamActive()) << "no time has passed on the clock";
            if (c.cause != Cause::framesStop) {
                VideoLog log;
                // Half the limit after the last frame.
                g_now += 500;
                from = g_now.load();
                GstElement* pipeline = VideoWidgetProbe::pipeline(*w);
                GstElement* sink = VideoWidgetProbe::element(*w, "video_sink");
                GError* error = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "the test's error");
                gst_element_post_message(pipeline, c.cause == Cause::error
                                                       ? gst_message_new_error(GST_OBJECT(sink), error, nullptr)
                                                       : gst_message_new_eos(GST_OBJECT(pipeline)));
                g_error_free(error);
                gst_object_unref(sink);
                ASSERT_TRUE(log.waitFor(c.cause == Cause::error ? "C GStreamer error" : "W End of stream"));
                EXPECT_FALSE(w->isStreamActive());
            }
        }
        ASSERT_TRUE(watchdogLooks(*w, 2));
        EXPECT_FALSE(label->isVisible()) << "at once";
        g_now = from + 999;
        ASSERT_TRUE(watchdogLooks(*w, 2));
        EXPECT_FALSE(label->isVisible()) << "just before the limit";
        g_now = from + 1000;
        ASSERT_TRUE(watchdogLooks(*w, 1));
        EXPECT_TRUE(label->isVisible()) << "at the limit";
        EXPECT_FALSE(w->isStreamActive());
    }
}

// The watchdog looks about three times a second (so the label comes at
// most a third of a second late): the median gap between its looks over a
// dozen, far from the second a slower watchdog would take.
TEST_F(VideoPipelineTest, NoVideoWatchdogLooksThreeTimesASecond) {
    auto w = shownWidget(320, 240);
    w->start();
    std::vector<qint64> gaps;
    QElapsedTimer clock;
    ASSERT_TRUE(watchdogLooks(*w, 1));
    clock.start();
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(watchdogLooks(*w, 1));
        gaps.push_back(clock.restart());
    }
    std::sort(gaps.begin(), gaps.end());
    const qint64 median = gaps[gaps.size() / 2];
    EXPECT_GE(median, 200);
    EXPECT_LE(median, 600);
}

// Start, stop, start: a new pipeline and bus thread each time, frames
// again, and a second stop or start changes nothing more.
TEST_F(VideoPipelineTest, StartStopStartBuildsANewPipeline) {
    VideoLog log;
    auto w = shownWidget(320, 240);
    BoardVideo video(board("red", 320, 240));
    w->start();
    GstElement* first = VideoWidgetProbe::pipeline(*w);
    w->start();
    EXPECT_EQ(VideoWidgetProbe::pipeline(*w), first) << "a second start only sets it playing";
    video.start(*w);
    ASSERT_TRUE(waitForFrame(*w, 320, 240));
    w->stop();
    w->stop();
    EXPECT_EQ(VideoWidgetProbe::pipeline(*w), nullptr);

    QSignalSpy active(w.get(), &VideoWidget::streamActiveChanged);
    w->start();
    ASSERT_NE(VideoWidgetProbe::pipeline(*w), nullptr);
    video.stop();
    video.start(*w);
    ASSERT_TRUE(waitForFrame(*w, 320, 240));
    ASSERT_TRUE(QTest::qWaitFor([&] { return active.count() == 1; }, 10000));
    EXPECT_EQ(log.count("Pipeline initialized on port"), 2);
    // The bus thread of the new pipeline delivers its messages.
    EXPECT_TRUE(log.waitFor("D State: 3 -> 4"));
}

// Messages posted on the pipeline's bus reach the GUI through the bus
// thread: errors and warnings are logged with their source, an error or an
// end of stream makes the stream inactive until frames come again.
TEST_F(VideoPipelineTest, BusMessagesAreLoggedAndMarkTheStream) {
    const struct {
        GstMessageType type;
        const char* line;
        bool inactive;
    } cases[] = {
        {GST_MESSAGE_ERROR, "C GStreamer error [video_sink]: the test's error", true},
        {GST_MESSAGE_WARNING, "W GStreamer warning: the test's warning", false},
        {GST_MESSAGE_EOS, "W End of stream", true},
    };
    auto w = shownWidget(320, 240);
    w->start();
    BoardVideo video(board("ball", 320, 240));
    video.start(*w);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->isStreamActive(); }, 30000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        VideoLog log;
        QSignalSpy active(w.get(), &VideoWidget::streamActiveChanged);
        GstElement* sink = VideoWidgetProbe::element(*w, "video_sink");
        ASSERT_NE(sink, nullptr);
        GstMessage* message = nullptr;
        if (c.type == GST_MESSAGE_EOS) {
            message = gst_message_new_eos(GST_OBJECT(VideoWidgetProbe::pipeline(*w)));
        } else {
            GError* error = g_error_new_literal(
                GST_CORE_ERROR, GST_CORE_ERROR_FAILED,
                c.type == GST_MESSAGE_ERROR ? "the test's error" : "the test's warning");
            message = c.type == GST_MESSAGE_ERROR
                          ? gst_message_new_error(GST_OBJECT(sink), error, "debug")
                          : gst_message_new_warning(GST_OBJECT(sink), error, "debug");
            g_error_free(error);
        }
        gst_element_post_message(VideoWidgetProbe::pipeline(*w), message);
        gst_object_unref(sink);
        ASSERT_TRUE(log.waitFor(QString::fromUtf8(c.line)));
        if (c.inactive) {
            // Inactive, then active again with the next frames.
            ASSERT_TRUE(QTest::qWaitFor([&] { return active.count() >= 2; }, 30000));
            EXPECT_FALSE(active.at(0).at(0).toBool());
            EXPECT_TRUE(active.at(1).at(0).toBool());
        } else {
            EXPECT_EQ(active.count(), 0);
        }
    }
}

// Without the H.264 decoder the launch fails: a critical line, no
// pipeline, the label a second later; the next start tries again.
TEST_F(VideoPipelineTest, MissingDecoderFailsTheLaunchUntilItIsBack) {
    GstRegistry* registry = gst_registry_get();
    GstPluginFeature* decoder = gst_registry_lookup_feature(registry, "avdec_h264");
    ASSERT_NE(decoder, nullptr);
    gst_registry_remove_feature(registry, decoder);

    VideoLog log;
    auto w = shownWidget(960, 540);
    w->start();
    EXPECT_EQ(VideoWidgetProbe::pipeline(*w), nullptr);
    EXPECT_TRUE(log.contains("C Pipeline error: no element \"avdec_h264\""))
        << log.lines().join('\n').toStdString();
    EXPECT_FALSE(log.contains("Pipeline initialized"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return VideoWidgetProbe::noLinkLabel(*w)->isVisible(); },
                                20000));

    gst_registry_add_feature(registry, decoder);
    w->start();
    EXPECT_NE(VideoWidgetProbe::pipeline(*w), nullptr);
    EXPECT_TRUE(log.contains("Pipeline initialized on port 0"));
}

}  // namespace
