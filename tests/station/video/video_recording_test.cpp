// Recording the received video: the file that GStreamer's discoverer reads
// back as H.264 in MP4 lasting as long as its pictures with the ping text
// burnt in, every picture kept when the times step back, the owner-only
// file and folder, the file names, links planted
// at them, failures that leave nothing attached, a file that cannot be
// created, a stalled branch that must not stall the display, and stops
// that the GUI re-enters or that destroy the widget while they wait.
#include "tests/station/video/video_test_support.h"


#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include "overlay/protocol/thread_order.h"
#include "station/video/video_widget.h"
#include "tests/common/nobody_process.h"
#include "tests/station/video/recording_length.h"

namespace {

using namespace videotest;
using namespace recording;
using orvix::test::VideoSourceSettings;

class VideoRecordingTest : public VideoTest {
protected:
    // The branch's probes count into the fixture from GStreamer's threads;
    // once the widget has stopped them, their counts come before the free.
    ~VideoRecordingTest() override {
        widget.reset();
        orvix::thread_order::acquire(&encoded);
        orvix::thread_order::acquire(&spoiled);
        orvix::thread_order::acquire(&stepBack);
        orvix::thread_order::acquire(&handed);
    }
    // A widget showing the board's video.
    void startVideo(VideoSourceSettings settings) {
        widget = shownWidget(640, 360);
        widget->start();
        video = std::make_unique<BoardVideo>(settings);
        video->start(*widget);
        ASSERT_TRUE(waitForFrame(*widget, settings.width, settings.height));
    }
    // Waits until the board sent this many more frames.
    bool framesPass(std::uint64_t n) {
        const std::uint64_t from = video->source().framesSent();
        return QTest::qWaitFor([&] { return video->source().framesSent() >= from + n; }, 60000);
    }
    static QString recordedPath(const VideoLog& log) {
        for (const QString& line : log.lines())
            if (line.startsWith("I Recording prepared: ")) return line.mid(22);
        return {};
    }
    // Waits until the running recording's encoder has put out a picture for
    // the muxer. The branch starts late on a loaded machine (its decoder,
    // fonts and encoder come up while the display goes on), so a recording's
    // length counts from here.
    bool recordingWrites() {
        encoded = 0;
        const bool probed = probeParsed(
            [](GstPad*, GstPadProbeInfo*, gpointer count) {
                const orvix::thread_order::CallbackScope scope(count);
                ++*static_cast<std::atomic<int>*>(count);
                return GST_PAD_PROBE_OK;
            },
            encoded);
        return probed && QTest::qWaitFor([&] { return encoded > 0; }, 60000);
    }
    // Puts a probe on the pictures leaving the recording's parser, with the
    // count (or other data) it is given, after the probes put there before;
    // false when no recording runs.
    bool probeParsed(GstPadProbeCallback probe, std::atomic<int>& count) { return probeParsed(probe, &count); }
    bool probeParsed(GstPadProbeCallback probe, gpointer user) {
        GstElement* parse = VideoWidgetProbe::element(*widget, "record_parse");
        if (!parse) return false;
        GstPad* pad = gst_element_get_static_pad(parse, "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, probe, user, nullptr);
        gst_object_unref(pad);
        gst_object_unref(parse);
        return true;
    }
    // Stops the board's video and waits until nothing waits in the branch's
    // queues, so that a stop's end of stream goes straight through to the
    // file: stopped while the branch lags behind, it would wait out its
    // limit on a loaded machine, where a branch may never catch up with a
    // live stream.
    bool branchCaughtUp() {
        video->stop();
        GstElement* queues[] = {VideoWidgetProbe::element(*widget, "record_queue"),
                                VideoWidgetProbe::element(*widget, "record_raw_queue")};
        const auto empty = [&] {
            for (GstElement* q : queues) {
                guint level = 0;
                g_object_get(q, "current-level-buffers", &level, nullptr);
                if (level != 0) return false;
            }
            return true;
        };
        const bool caughtUp = queues[0] && queues[1] && QTest::qWaitFor(empty, 60000);
        for (GstElement* q : queues)
            if (q) gst_object_unref(q);
        return caughtUp;
    }
    // The board's video again, after branchCaughtUp stopped it.
    void resumeVideo() {
        if (!video->source().running()) video->start(*widget);
    }

    QTemporaryDir tmp;
    // Pictures the recording's encoder put out; outlives the widget, whose
    // branch counts into it.
    std::atomic<int> encoded{0};
    // Pictures a case's own probe saw leave the parser.
    std::atomic<int> spoiled{0};
    // A step back of the stream's times, made at the tee's input once armed:
    // by half the time the stream had then, for every picture from there.
    struct StepBack {
        std::atomic<bool> armed{false};
        std::atomic<GstClockTime> by{GST_CLOCK_TIME_NONE};
        std::atomic<int> stepped{0};
    } stepBack;
    // The presentation times of the pictures leaving the recording's
    // parser, as the encoder gave them: the first and the latest seen, and
    // how many had one.
    struct HandedTimes {
        std::atomic<GstClockTime> first{GST_CLOCK_TIME_NONE};
        std::atomic<GstClockTime> last{GST_CLOCK_TIME_NONE};
        std::atomic<int> pictures{0};
        static GstPadProbeReturn onPicture(GstPad*, GstPadProbeInfo* info, gpointer user) {
            auto& times = *static_cast<HandedTimes*>(user);
            const orvix::thread_order::CallbackScope scope(&times);
            GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
            if (!GST_CLOCK_TIME_IS_VALID(times.first.load())) times.first = GST_BUFFER_PTS(buffer);
            times.last = GST_BUFFER_PTS(buffer);
            ++times.pictures;
            return GST_PAD_PROBE_OK;
        }
        // From the first to the latest.
        double seconds() const { return double(last.load() - first.load()) / GST_SECOND; }
    } handed;
    std::unique_ptr<VideoWidget> widget;
    std::unique_ptr<BoardVideo> video;
};

// The board's video as the recordings take it: a key frame every half
// second.
VideoSourceSettings boardVideo(const char* pattern, bool stamp = false) {
    return {.pattern = pattern, .width = 640, .height = 360, .keyInterval = 15, .stampFrames = stamp};
}

int brightPixels(const QImage& image, const QRect& area) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) n += qGray(image.pixel(x, y)) > 200;
    return n;
}

// Holds the branch's decoder input, as a branch too slow to keep up would.
class BranchBlock {
public:
    explicit BranchBlock(VideoWidget& w) {
        GstElement* decode = VideoWidgetProbe::element(w, "record_decode");
        EXPECT_NE(decode, nullptr);
        if (!decode) return;
        pad_ = gst_element_get_static_pad(decode, "sink");
        gst_object_unref(decode);
        probe_ = gst_pad_add_probe(
            pad_, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
            [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }, nullptr,
            nullptr);
    }
    ~BranchBlock() {
        release();
        if (pad_) gst_object_unref(pad_);
    }
    void release() {
        if (pad_ && probe_) gst_pad_remove_probe(pad_, probe_);
        probe_ = 0;
    }

private:
    GstPad* pad_ = nullptr;
    gulong probe_ = 0;
};

TEST_F(VideoRecordingTest, RecordsH264InMp4WithTheTextBurntIn) {
    ASSERT_NO_FATAL_FAILURE(startVideo(boardVideo("black")));
    VideoLog log;
    QSignalSpy recording(widget.get(), &VideoWidget::recordingChanged);
    int stoppedAtSignal = -1;
    QObject::connect(widget.get(), &VideoWidget::recordingChanged, widget.get(), [&](bool active) {
        if (!active) stoppedAtSignal = log.count("Recording stopped");
    });
    const QString folder = tmp.path() + "/records";

    widget->setPingText(QStringLiteral("PING: 1 ms"));  // not recording: nothing
    widget->toggleRecording(folder);
    ASSERT_EQ(recording.count(), 1);
    EXPECT_TRUE(recording.at(0).at(0).toBool());
    EXPECT_TRUE(widget->isRecording());
    const QString path = recordedPath(log);
    EXPECT_TRUE(QRegularExpression(
                    "^" + QRegularExpression::escape(folder) +
                    R"(/\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.mp4$)")
                    .match(path)
                    .hasMatch())
        << path.toStdString();
    widget->setPingText(QStringLiteral("PING: 42 ms"));
    ASSERT_TRUE(recordingWrites());
    ASSERT_TRUE(framesPass(75));
    ASSERT_TRUE(branchCaughtUp());
    widget->toggleRecording(folder);
    // The branch is down: no picture goes to the muxer any more.
    const int handedToTheMuxer = encoded;
    ASSERT_EQ(recording.count(), 2);
    EXPECT_FALSE(recording.at(1).at(0).toBool());
    EXPECT_EQ(stoppedAtSignal, 0) << "the signal comes before the stop";
    EXPECT_FALSE(widget->isRecording());
    EXPECT_EQ(log.count("I Recording stopped"), 1);
    EXPECT_FALSE(log.contains("EOS timeout")) << "the end of stream reached the file";
    for (const QString& line : log.lines()) EXPECT_FALSE(line.startsWith("C ")) << line.toStdString();

    // The folder and the file are the operator's alone.
    EXPECT_EQ(QFileInfo(folder).permissions() & 0x7777, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                            QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    EXPECT_EQ(QFileInfo(path).permissions() & 0x7777,
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);

    const Discovered d = discover(path);
    ASSERT_TRUE(d.ok) << path.toStdString();
    EXPECT_EQ(d.container, "video/quicktime");
    EXPECT_EQ(d.video, "video/x-h264");
    EXPECT_EQ(d.width, 640);
    EXPECT_EQ(d.height, 360);
    // Every picture handed to the muxer (from the probe on) is in the file,
    // and the file lasts as long as its pictures.
    const Decoded decoded = decodeAll(path);
    EXPECT_GE(decoded.pictures, handedToTheMuxer);
    EXPECT_GT(decoded.pictures, 10);
    expectTheFileLastsAsItsPictures(d, decoded);

    // White text with a black outline at the bottom left of a black
    // picture, nothing elsewhere.
    const QImage& last = decoded.last;
    ASSERT_FALSE(last.isNull());
    last.save("/tmp/tarvex_video_recorded.png");
    EXPECT_GT(brightPixels(last, QRect(0, 360 - 50, 200, 50)), 40);
    EXPECT_EQ(brightPixels(last, QRect(320, 0, 320, 300)), 0);

    // The display goes on.
    ASSERT_NO_FATAL_FAILURE(resumeVideo());
    ASSERT_TRUE(framesPass(5));
    EXPECT_TRUE(QTest::qWaitFor([&] { return widget->isStreamActive(); }, 30000));
}

// The folder gets a slash unless it ends in one or in a backslash; a name
// already taken in that second gets a number instead of being overwritten.
TEST_F(VideoRecordingTest, FileNamesFollowTheFolderAndNeverOverwrite) {
    ASSERT_NO_FATAL_FAILURE(startVideo(boardVideo("ball")));
    // The names of the next minute are taken just before that case starts
    // (the cases before it may take half a minute on a slow machine).
    const QString taken = tmp.path() + "/taken/";
    ASSERT_TRUE(QDir().mkpath(taken));
    QDateTime takenFrom;
    const auto takenName = [&](int s) {
        return taken + takenFrom.addSecs(s).toString("yyyy-MM-dd_HH-mm-ss") + ".mp4";
    };
    const struct {
        QString folder;
        QString prefix;
        QString suffix;
    } cases[] = {
        {tmp.path() + "/slash/", tmp.path() + "/slash/", ".mp4"},
        {tmp.path() + "/plain", tmp.path() + "/plain/", ".mp4"},
        {tmp.path() + "/back\\", tmp.path() + "/back\\", ".mp4"},
        {taken, taken, "_2.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        if (c.folder == taken) {
            takenFrom = QDateTime::currentDateTime();
            for (int s = 0; s < 60; ++s) {
                QFile f(takenName(s));
                ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                f.write("earlier recording");
            }
        }
        ASSERT_NO_FATAL_FAILURE(resumeVideo());
        VideoLog log;
        widget->toggleRecording(c.folder);
        ASSERT_TRUE(widget->isRecording());
        ASSERT_TRUE(recordingWrites());
        ASSERT_TRUE(framesPass(20));
        ASSERT_TRUE(branchCaughtUp());
        widget->toggleRecording(c.folder);
        const QString path = recordedPath(log);
        EXPECT_TRUE(path.startsWith(c.prefix)) << path.toStdString();
        EXPECT_TRUE(path.endsWith(c.suffix)) << path.toStdString();
        EXPECT_EQ(path.size(), c.prefix.size() + 19 + c.suffix.size()) << path.toStdString();
        EXPECT_TRUE(QFileInfo(path).size() > 0) << path.toStdString();
    }
    for (int s = 0; s < 60; ++s) {
        QFile f(takenName(s));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), "earlier recording");
    }
}

// Pictures that reach the muxer with a decoding time but no presentation
// time, as the parser hands on now and then when the stream arrives late,
// neither end the recording nor spoil its times; one with neither time is
// left out.
TEST_F(VideoRecordingTest, PicturesWithoutAPresentationTimeDoNotEndTheRecording) {
    ASSERT_NO_FATAL_FAILURE(startVideo(boardVideo("ball")));
    VideoLog log;
    widget->toggleRecording(tmp.path() + "/records");
    ASSERT_TRUE(widget->isRecording());
    const QString path = recordedPath(log);
    ASSERT_TRUE(recordingWrites());

    // The times the pictures had, noted before the case's own probe below
    // takes them away.
    ASSERT_TRUE(probeParsed(&HandedTimes::onPicture, &handed));
    // From here on, every third picture loses its presentation time as it
    // leaves the parser, and the tenth both times.
    ASSERT_TRUE(probeParsed(
        [](GstPad*, GstPadProbeInfo* info, gpointer count) {
            const orvix::thread_order::CallbackScope scope(count);
            const int n = ++*static_cast<std::atomic<int>*>(count);
            if (n % 3 != 0 && n != 10) return GST_PAD_PROBE_OK;
            GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
            GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
            if (n == 10) GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
            GST_PAD_PROBE_INFO_DATA(info) = buffer;
            return GST_PAD_PROBE_OK;
        },
        spoiled));
    // Counted where the times are noted: the parser itself hands on a
    // picture without a presentation time now and then on a loaded machine.
    ASSERT_TRUE(QTest::qWaitFor([&] { return handed.pictures >= 60; }, 60000));
    ASSERT_TRUE(branchCaughtUp());
    widget->toggleRecording(tmp.path() + "/records");

    EXPECT_FALSE(log.contains("EOS timeout")) << "the end of stream reached the file";
    for (const QString& line : log.lines()) EXPECT_FALSE(line.startsWith("C ")) << line.toStdString();
    const Decoded decoded = decodeAll(path);
    // Up to a key frame's worth after the dropped one cannot be decoded.
    EXPECT_GE(decoded.pictures, 30);
    // The file lasts as long as the pictures handed to its muxer did, by
    // their own times: 60 pictures of a live stream received on a loaded
    // machine need not take 2 s (61 of them took 1.83 s in one run, 66 of
    // them 3.0 s in another).
    EXPECT_GE(handed.pictures, 60);
    const double handedSeconds = handed.seconds();
    EXPECT_GE(decoded.seconds, handedSeconds - kFrameSeconds)
        << "the pictures handed over took " << handedSeconds << " s";
}

// Times that step back under a recording, where the branch takes the
// stream in and where its muxer does: every picture handed to the muxer is
// in the file, each later than the one before, and the file lasts as long
// as its pictures.
TEST_F(VideoRecordingTest, TimesSteppingBackLoseNoPicture) {
    ASSERT_NO_FATAL_FAILURE(startVideo(boardVideo("ball")));
    const struct {
        const char* what;
        const char* element;  // null: the recording's parser
        const char* pad;
        GstPadProbeCallback step;
    } cases[] = {
        // The jitter buffer resetting its clock after the station fell
        // behind: from its packets' own times back to their arrival, here
        // by half the time the stream had.
        {"the stream's times at the tee", "stream_tee", "sink",
         [](GstPad*, GstPadProbeInfo* info, gpointer user) {
             auto& step = *static_cast<StepBack*>(user);
             const orvix::thread_order::CallbackScope scope(&step);
             GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
             if (!step.armed || !buffer || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
             if (!GST_CLOCK_TIME_IS_VALID(step.by.load())) step.by = GST_BUFFER_PTS(buffer) / 2;
             const GstClockTime by = step.by;
             buffer = gst_buffer_make_writable(buffer);
             GST_BUFFER_PTS(buffer) -= by;
             if (GST_BUFFER_DTS_IS_VALID(buffer)) GST_BUFFER_DTS(buffer) -= std::min(by, GST_BUFFER_DTS(buffer));
             GST_PAD_PROBE_INFO_DATA(info) = buffer;
             ++step.stepped;
             return GST_PAD_PROBE_OK;
         }},
        // The decoder losing the times of a few pictures: the parser after
        // the encoder guesses their decoding times, and the guesses run
        // ahead of the pictures after them.
        {"decoding times guessed ahead at the muxer", nullptr, "src",
         [](GstPad*, GstPadProbeInfo* info, gpointer user) {
             auto& step = *static_cast<StepBack*>(user);
             const orvix::thread_order::CallbackScope scope(&step);
             GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
             if (!step.armed || !buffer || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
             const int n = ++step.stepped;
             if (n > 5) return GST_PAD_PROBE_OK;
             buffer = gst_buffer_make_writable(buffer);
             GST_BUFFER_DTS(buffer) = GST_BUFFER_PTS(buffer) + 150 * GST_MSECOND;
             GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
             GST_PAD_PROBE_INFO_DATA(info) = buffer;
             return GST_PAD_PROBE_OK;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(resumeVideo());
        VideoLog log;
        const QString folder = tmp.path() + "/records";
        widget->toggleRecording(folder);
        ASSERT_TRUE(widget->isRecording());
        const QString path = recordedPath(log);
        ASSERT_TRUE(recordingWrites());

        stepBack.armed = false;
        stepBack.by = GST_CLOCK_TIME_NONE;
        stepBack.stepped = 0;
        GstElement* element = VideoWidgetProbe::element(*widget, c.element ? c.element : "record_parse");
        ASSERT_NE(element, nullptr);
        GstPad* pad = gst_element_get_static_pad(element, c.pad);
        gst_object_unref(element);
        const gulong probe = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, c.step, &stepBack, nullptr);
        ASSERT_TRUE(framesPass(30));
        stepBack.armed = true;
        ASSERT_TRUE(QTest::qWaitFor([&] { return stepBack.stepped >= 60; }, 60000));
        ASSERT_TRUE(branchCaughtUp());
        widget->toggleRecording(folder);
        const int handedToTheMuxer = encoded;
        stepBack.armed = false;
        gst_pad_remove_probe(pad, probe);
        gst_object_unref(pad);

        EXPECT_FALSE(log.contains("EOS timeout")) << "the end of stream reached the file";
        for (const QString& line : log.lines()) EXPECT_FALSE(line.startsWith("C ")) << line.toStdString();
        const Discovered d = discover(path);
        ASSERT_TRUE(d.ok) << path.toStdString();
        const Decoded decoded = decodeAll(path);
        EXPECT_GE(decoded.pictures, handedToTheMuxer);
        EXPECT_EQ(decoded.notLater, 0);
        expectTheFileLastsAsItsPictures(d, decoded);
    }
    // The display goes on.
    ASSERT_NO_FATAL_FAILURE(resumeVideo());
    ASSERT_TRUE(framesPass(5));
    EXPECT_TRUE(QTest::qWaitFor([&] { return widget->isStreamActive(); }, 30000));
}

// GStreamer's criticals (an element freed while it still runs) while the
// object lives.
class GstCriticals {
public:
    GstCriticals() {
        handler_ = g_log_set_handler("GStreamer", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                                     &GstCriticals::note, this);
    }
    ~GstCriticals() { g_log_remove_handler("GStreamer", handler_); }
    QStringList messages() const {
        QMutexLocker lock(&mu_);
        return messages_;
    }

private:
    static void note(const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
        auto* me = static_cast<GstCriticals*>(self);
        QMutexLocker lock(&me->mu_);
        me->messages_ << QString::fromUtf8(message);
    }
    guint handler_ = 0;
    mutable QMutex mu_;
    QStringList messages_;
};

// A recording stopped at once, before its branch has prerolled, while the
// pipeline is still taking its new sink in: every element of the branch
// is down before it goes, the display goes on, and the files are there.
TEST_F(VideoRecordingTest, StoppedAtOnceTheBranchGoesDownWhole) {
    ASSERT_NO_FATAL_FAILURE(startVideo(boardVideo("ball")));
    GstCriticals criticals;
    VideoLog log;
    constexpr int kCycles = 12;
    for (int i = 0; i < kCycles; ++i) {
        widget->toggleRecording(tmp.path());
        ASSERT_TRUE(widget->isRecording());
        // Now and then a frame into the branch first.
        if (i % 3 == 2) {
            ASSERT_TRUE(framesPass(1));
        }
        widget->toggleRecording(tmp.path());
        ASSERT_FALSE(widget->isRecording());
    }
    EXPECT_EQ(log.count("I Recording stopped"), kCycles);
    EXPECT_EQ(criticals.messages().join('\n').toStdString(), "");
    ASSERT_TRUE(framesPass(10));
    EXPECT_TRUE(widget->isStreamActive());
    EXPECT_EQ(QDir(tmp.path()).entryList({"*.mp4"}, QDir::Files).size(), kCycles);
}

// Without a pipeline nothing happens; without the encoder the branch is
// not built and nothing stays attached.
TEST_F(VideoRecordingTest, FailedPreparesLeaveNothingAttached) {
    {
        VideoLog log;
        VideoWidget idle(0);
        QSignalSpy recording(&idle, &VideoWidget::recordingChanged);
        idle.toggleRecording(tmp.path());
        EXPECT_EQ(recording.count(), 0);
        EXPECT_FALSE(idle.isRecording());
        EXPECT_TRUE(log.lines().isEmpty());
    }
    ASSERT_NO_FATAL_FAILURE(startVideo(boardVideo("ball")));
    GstRegistry* registry = gst_registry_get();
    GstPluginFeature* encoder = gst_registry_lookup_feature(registry, "x264enc");
    ASSERT_NE(encoder, nullptr);
    gst_registry_remove_feature(registry, encoder);
    VideoLog log;
    QSignalSpy recording(widget.get(), &VideoWidget::recordingChanged);
    const int children = GST_BIN_NUMCHILDREN(GST_BIN(VideoWidgetProbe::pipeline(*widget)));
    widget->toggleRecording(tmp.path());
    gst_registry_add_feature(registry, encoder);
    gst_object_unref(encoder);
    EXPECT_TRUE(log.contains("C Failed to create recording elements"));
    EXPECT_EQ(recording.count(), 0);
    EXPECT_FALSE(widget->isRecording());
    EXPECT_EQ(GST_BIN_NUMCHILDREN(GST_BIN(VideoWidgetProbe::pipeline(*widget))), children);
    ASSERT_TRUE(framesPass(5));
    EXPECT_TRUE(QTest::qWaitFor([&] { return widget->isStreamActive(); }, 30000));
}

// A file that cannot be created (its folder is a file): a critical line
// with the reason, nothing attached, no signal; the display goes on.
TEST_F(VideoRecordingTest, UncreatableFileIsToldAndTheDisplayGoesOn) {
    ASSERT_NO_FATAL_FAILURE(startVideo(boardVideo("ball")));
    const QString notAFolder = tmp.path() + "/file";
    QFile f(notAFolder);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    VideoLog log;
    QSignalSpy recording(widget.get(), &VideoWidget::recordingChanged);
    const int children = GST_BIN_NUMCHILDREN(GST_BIN(VideoWidgetProbe::pipeline(*widget)));
    widget->toggleRecording(notAFolder);
    EXPECT_TRUE(log.contains("C запись видео не ведётся: " + notAFolder + " - не папка"))
        << log.lines().join('\n').toStdString();
    EXPECT_FALSE(widget->isRecording());
    EXPECT_EQ(recording.count(), 0);
    EXPECT_EQ(GST_BIN_NUMCHILDREN(GST_BIN(VideoWidgetProbe::pipeline(*widget))), children);
    ASSERT_TRUE(framesPass(10));
    EXPECT_TRUE(QTest::qWaitFor([&] { return widget->isStreamActive(); }, 30000));
}

// A link planted at the names of the next recordings (dangling, or to a
// file elsewhere) is never followed: nothing is created or truncated where
// it points, and the recording is made all the same under a free name.
TEST_F(VideoRecordingTest, APlantedLinkIsNeverFollowed) {
    ASSERT_NO_FATAL_FAILURE(startVideo(boardVideo("ball")));
    const QString folder = tmp.path() + "/records/";
    const QString elsewhere = tmp.path() + "/elsewhere/";
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    const QString kept = elsewhere + "kept.txt";
    {
        QFile f(kept);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("the operator's own file");
    }
    const QDateTime from = QDateTime::currentDateTime();
    for (int s = 0; s < 60; ++s) {
        const QString name = folder + from.addSecs(s).toString("yyyy-MM-dd_HH-mm-ss") + ".mp4";
        // Every other one dangles.
        const QString target = s % 2 ? kept : elsewhere + QString("target_%1").arg(s);
        ASSERT_TRUE(QFile::link(target, name)) << name.toStdString();
    }
    VideoLog log;
    widget->toggleRecording(folder);
    ASSERT_TRUE(widget->isRecording());
    const QString path = recordedPath(log);
    EXPECT_TRUE(path.endsWith("_2.mp4")) << path.toStdString();
    ASSERT_TRUE(recordingWrites());
    ASSERT_TRUE(framesPass(30));
    ASSERT_TRUE(branchCaughtUp());
    widget->toggleRecording(folder);

    EXPECT_EQ(QDir(elsewhere).entryList(QDir::Files), QStringList{"kept.txt"});
    QFile f(kept);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "the operator's own file");
    EXPECT_FALSE(QFileInfo(path).isSymLink());
    const Discovered d = discover(path);
    EXPECT_TRUE(d.ok) << path.toStdString();
    EXPECT_EQ(d.video, "video/x-h264");
}

// In a program folder that every user may write, another user left a folder
// of theirs at the name of the records folder, or a link there to a folder
// of theirs: nothing is recorded into it, the refusal says why, nothing is
// attached and the display goes on. Once the name is free again, the
// station's own folder takes the recording, which plays to its end.
TEST_F(VideoRecordingTest, AnotherUsersRecordsFolderIsNotRecordedInto) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant as another user";
    ASSERT_NO_FATAL_FAILURE(startVideo(boardVideo("ball")));
    QTemporaryDir program(QDir::tempPath() + "/tarvex-program-XXXXXX");
    ASSERT_TRUE(program.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(program.path()).constData(), 0777), 0);
    const QString records = program.path() + "/records";
    const QString theirs = program.path() + "/theirs";
    const struct {
        const char* name;
        QString plant;
        QString reason;
    } cases[] = {
        {"their folder at the name", "import os, sys\nos.mkdir(sys.argv[1])\n",
         "папка принадлежит другому пользователю"},
        {"a link to their folder", "import os, sys\nos.mkdir(sys.argv[2])\nos.symlink(sys.argv[2], sys.argv[1])\n",
         "на месте папки стоит символическая ссылка"},
    };
    const int children = GST_BIN_NUMCHILDREN(GST_BIN(VideoWidgetProbe::pipeline(*widget)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(records);
        QDir(records).removeRecursively();
        QDir(theirs).removeRecursively();
        const orvix::testing::NobodyProcess planter(c.plant, {records, theirs});
        ASSERT_TRUE(planter.holding()) << planter.error();
        VideoLog log;
        QSignalSpy recording(widget.get(), &VideoWidget::recordingChanged);
        widget->toggleRecording(records);
        const bool refused = !widget->isRecording();
        if (!refused) widget->toggleRecording(records);
        EXPECT_TRUE(refused);
        EXPECT_EQ(recording.count(), refused ? 0 : 2);
        EXPECT_TRUE(log.contains("C запись видео не ведётся: " + records + " - " + c.reason))
            << log.lines().join('\n').toStdString();
        for (const QString& planted : {records, theirs}) {
            const QStringList inside = QDir(planted).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
            EXPECT_TRUE(inside.isEmpty()) << planted.toStdString() << ": " << inside.join(' ').toStdString();
        }
        EXPECT_EQ(GST_BIN_NUMCHILDREN(GST_BIN(VideoWidgetProbe::pipeline(*widget))), children);
    }
    ASSERT_TRUE(framesPass(5));
    EXPECT_TRUE(QTest::qWaitFor([&] { return widget->isStreamActive(); }, 30000));

    QFile::remove(records);
    VideoLog log;
    widget->toggleRecording(records);
    ASSERT_TRUE(widget->isRecording());
    const QString path = recordedPath(log);
    EXPECT_EQ(QFileInfo(path).absolutePath(), records);
    ASSERT_TRUE(recordingWrites());
    ASSERT_TRUE(framesPass(30));
    ASSERT_TRUE(branchCaughtUp());
    widget->toggleRecording(records);
    EXPECT_FALSE(log.contains("EOS timeout")) << "the end of stream reached the file";
    EXPECT_EQ(QFileInfo(records).ownerId(), ::geteuid());
    EXPECT_FALSE(QFileInfo(records).isSymLink());
    const Discovered d = discover(path);
    ASSERT_TRUE(d.ok) << path.toStdString();
    EXPECT_EQ(d.video, "video/x-h264");
    const Decoded decoded = decodeAll(path);
    EXPECT_GT(decoded.pictures, 10);
    expectTheFileLastsAsItsPictures(d, decoded);
}

// A recording started well into a session: its file begins at its first
// picture and lasts as long as its pictures, not as long as the session.
TEST_F(VideoRecordingTest, ALateRecordingLastsAsLongAsItsPictures) {
    ASSERT_NO_FATAL_FAILURE(startVideo(boardVideo("ball")));
    ASSERT_TRUE(framesPass(180));
    VideoLog log;
    widget->toggleRecording(tmp.path());
    ASSERT_TRUE(widget->isRecording());
    const QString path = recordedPath(log);
    ASSERT_TRUE(recordingWrites());
    ASSERT_TRUE(framesPass(75));
    ASSERT_TRUE(branchCaughtUp());
    widget->toggleRecording(tmp.path());
    EXPECT_FALSE(log.contains("EOS timeout"));

    expectItLastsAsItsPictures(path);
}

// A branch slow to start on a loaded machine: its queue, which drops rather
// than holds up the tee, loses the recording's first seconds, key frames
// and all, so that its first picture in the file comes seconds after the
// branch began. The file still starts at that picture and lasts as long as
// its pictures (the muxer's duration counted the seconds lost).
TEST_F(VideoRecordingTest, AStartLostInTheBranchIsNotCountedInTheFile) {
    ASSERT_NO_FATAL_FAILURE(startVideo(boardVideo("ball")));
    // The pictures the branch's decoder is spared, here every one until
    // the test lets them pass.
    struct Lost {
        std::atomic<bool> dropping{true};
        std::atomic<int> dropped{0};
    } lost;
    // Made here, read on the branch's streaming thread.
    orvix::thread_order::release(&lost);
    VideoLog log;
    widget->toggleRecording(tmp.path());
    ASSERT_TRUE(widget->isRecording());
    const QString path = recordedPath(log);
    GstElement* decode = VideoWidgetProbe::element(*widget, "record_decode");
    ASSERT_NE(decode, nullptr);
    GstPad* pad = gst_element_get_static_pad(decode, "sink");
    gst_object_unref(decode);
    const gulong probe = gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer user) {
            auto& lost = *static_cast<Lost*>(user);
            const orvix::thread_order::CallbackScope scope(&lost);
            if (!lost.dropping) return GST_PAD_PROBE_OK;
            ++lost.dropped;
            return GST_PAD_PROBE_DROP;
        },
        &lost, nullptr);
    // Three seconds of the stream, more than one key frame's worth.
    ASSERT_TRUE(QTest::qWaitFor([&] { return lost.dropped >= 90; }, 60000));
    lost.dropping = false;
    ASSERT_TRUE(recordingWrites());
    ASSERT_TRUE(framesPass(75));
    ASSERT_TRUE(branchCaughtUp());
    widget->toggleRecording(tmp.path());
    gst_pad_remove_probe(pad, probe);
    orvix::thread_order::acquire(&lost);
    gst_object_unref(pad);
    EXPECT_FALSE(log.contains("EOS timeout"));

    expectItLastsAsItsPictures(path);
}

// A recording branch that stops taking data must never hold up the
// display: its queue drops instead of blocking the tee. Once it moves
// again, the recording ends complete.
TEST_F(VideoRecordingTest, StalledBranchNeverStallsTheDisplay) {
    ASSERT_NO_FATAL_FAILURE(startVideo(boardVideo("ball", true)));
    VideoLog log;
    widget->toggleRecording(tmp.path());
    ASSERT_TRUE(widget->isRecording());
    ASSERT_TRUE(framesPass(10));
    const QString path = recordedPath(log);
    BranchBlock block(*widget);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stampOf(*widget).has_value(); }, 30000));
    const int from = *stampOf(*widget);
    // Far more than the branch's queue holds (2 s of video at 30 frames a
    // second) must reach the screen.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto now = stampOf(*widget);
            return now && *now >= from + 150;
        },
        90000))
        << "the display stopped at frame " << stampOf(*widget).value_or(0) << " from " << from;
    block.release();
    ASSERT_TRUE(framesPass(30));
    // Its queue's backlog goes to the file first; a stop before that, on a
    // slow machine, would wait out the end-of-stream limit.
    ASSERT_TRUE(branchCaughtUp());
    widget->toggleRecording(tmp.path());
    EXPECT_FALSE(log.contains("EOS timeout"));
    const Discovered d = discover(path);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.video, "video/x-h264");
}

// stop while recording: the signal first, then the stop's wait (held long
// by a stalled branch), during which stop and the record key do nothing
// and bus errors are still logged; then the pipeline goes.
TEST_F(VideoRecordingTest, StopDuringARecordingWaitsAndCannotBeReentered) {
    ASSERT_NO_FATAL_FAILURE(startVideo(boardVideo("ball")));
    widget->toggleRecording(tmp.path());
    ASSERT_TRUE(widget->isRecording());
    ASSERT_TRUE(framesPass(10));
    BranchBlock block(*widget);
    VideoLog log;
    QSignalSpy recording(widget.get(), &VideoWidget::recordingChanged);
    QSignalSpy active(widget.get(), &VideoWidget::streamActiveChanged);
    bool recordingAtSignal = false;
    QObject::connect(widget.get(), &VideoWidget::recordingChanged, widget.get(),
            [&] { recordingAtSignal = widget->isRecording(); });
    bool reentered = false;
    QTimer::singleShot(100, widget.get(), [&] {
        reentered = true;
        widget->stop();
        widget->toggleRecording(tmp.path());
        GstElement* sink = VideoWidgetProbe::element(*widget, "video_sink");
        GError* error = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "while waiting");
        gst_element_post_message(VideoWidgetProbe::pipeline(*widget),
                                 gst_message_new_error(GST_OBJECT(sink), error, nullptr));
        g_error_free(error);
        gst_object_unref(sink);
    });
    widget->stop();
    EXPECT_TRUE(reentered);
    ASSERT_EQ(recording.count(), 1);
    EXPECT_FALSE(recording.at(0).at(0).toBool());
    EXPECT_TRUE(recordingAtSignal);
    EXPECT_TRUE(log.contains("C GStreamer error [video_sink]: while waiting"))
        << "bus errors during the wait are not lost";
    EXPECT_TRUE(log.contains("W Recording EOS timeout, file may be incomplete"));
    EXPECT_EQ(log.count("I Recording stopped"), 1);
    EXPECT_EQ(VideoWidgetProbe::pipeline(*widget), nullptr);
    EXPECT_FALSE(widget->isRecording());
    EXPECT_FALSE(widget->isStreamActive());
    EXPECT_FALSE(active.isEmpty());
    EXPECT_FALSE(active.last().at(0).toBool());
}

// The widget destroyed while a recording stop waits: the branch, the bus
// thread and the pipeline all end with it.
TEST_F(VideoRecordingTest, DestroyedWhileAStopWaits) {
    ASSERT_NO_FATAL_FAILURE(startVideo(boardVideo("ball")));
    widget->toggleRecording(tmp.path());
    ASSERT_TRUE(widget->isRecording());
    ASSERT_TRUE(framesPass(10));
    auto block = std::make_unique<BranchBlock>(*widget);
    VideoLog log;
    QPointer<VideoWidget> watched(widget.get());
    QTimer::singleShot(100, [&] {
        block.reset();
        widget.reset();
    });
    VideoWidget* raw = widget.get();
    raw->toggleRecording(tmp.path());
    EXPECT_TRUE(watched.isNull());
    EXPECT_EQ(log.count("I Recording stopped"), 1);
    EXPECT_FALSE(log.contains("EOS timeout"));
}

}  // namespace
