/*
 * Drives a video widget from outside and watches what comes out of it. RTP from a test source goes
 * through a sender to the widget's port, a probe on the pipeline's sink pad reads the stamp in
 * decoded pictures, and other helpers read the widget's current frame or grab its painted look.
 * Log capture works beside this through a message handler, with its lines in mutex-guarded state
 * shared across the process. GStreamer must be initialised before buffers or pipelines are made,
 * and the widget must already be listening before the source starts.
 */
#include "tests/station/video/video_test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMutexLocker>

#include <cstring>

#include <gst/video/video.h>

#include "overlay/protocol/thread_order.h"
#include "station/base/app_dir.h"
#include "tests/peers/video_source/frame_stamp.h"

namespace videotest {
namespace {

QMutex g_logMutex;
QStringList g_lines;
QtMessageHandler g_previous = nullptr;

// Can run on whichever thread logs, hence the mutex. Critical and fatal messages both get level C.
void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (context.category && std::strcmp(context.category, "tarvex.video") == 0) {
        const char* level = type == QtDebugMsg     ? "D"
                            : type == QtInfoMsg    ? "I"
                            : type == QtWarningMsg ? "W"
                                                   : "C";
        QMutexLocker lock(&g_logMutex);
        g_lines << QString::fromLatin1(level) + QLatin1Char(' ') + text;
    }
    // Forwarded for every category, after the lock's scope has ended, so the earlier handler never
    // runs with g_logMutex held.
    if (g_previous) g_previous(type, context, text);
}

}  // namespace

void initGstreamer() { gst_init(nullptr, nullptr); }

void RenderLogTest::SetUp() {
    ASSERT_TRUE(dir_.isValid());
    setApplicationDir(dir_.path());
}

void RenderLogTest::TearDown() { setApplicationDir(QString()); }

QString RenderLogTest::renderLogPath() const { return dir_.path() + "/render_diag.log"; }

QString RenderLogTest::renderLog() const {
    QFile f(renderLogPath());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The caller owns the returned buffer. Pixels that no longer fit are left out: 4x2 at stride 16
// with sizeChange -4 gives 28 bytes, and the last pixel, at 16 + 12 = 28, is skipped. A size below
// zero becomes zero.
GstBuffer* solidBuffer(int width, int height, int stride, QRgb colour, int sizeChange) {
    const qsizetype size = qsizetype(height) * stride + sizeChange;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, std::max<qsizetype>(size, 0), nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    // Row padding and added tail bytes keep this fixed value instead of uninitialised memory.
    std::memset(map.data, 0x5A, map.size);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const qsizetype at = qsizetype(y) * stride + qsizetype(x) * 4;
            if (at + 4 > qsizetype(map.size)) break;
            map.data[at] = qBlue(colour);
            map.data[at + 1] = qGreen(colour);
            map.data[at + 2] = qRed(colour);
            map.data[at + 3] = 255;
        }
    }
    gst_buffer_unmap(buffer, &map);
    return buffer;
}

// Lines from an earlier log are dropped before the handler goes in, so none of the new ones are
// lost. Only one VideoLog may live at a time, since the lines and the saved handler are shared.
VideoLog::VideoLog() {
    {
        QMutexLocker lock(&g_logMutex);
        g_lines.clear();
    }
    g_previous = qInstallMessageHandler(&captureMessage);
}

VideoLog::~VideoLog() { qInstallMessageHandler(g_previous); }

QStringList VideoLog::lines() const {
    QMutexLocker lock(&g_logMutex);
    return g_lines;
}

bool VideoLog::contains(const QString& text) const { return count(text) > 0; }

// Counts lines, not occurrences: a line holding the text twice adds one. The search runs on a
// copy, without the lock.
int VideoLog::count(const QString& text) const {
    int n = 0;
    for (const QString& line : lines()) n += line.contains(text);
    return n;
}

bool VideoLog::waitFor(const QString& text, int timeoutMs) const {
    return QTest::qWaitFor([&] { return contains(text); }, timeoutMs);
}

BoardVideo::BoardVideo(orvix::test::VideoSourceSettings settings) {
    source_ = std::make_unique<orvix::test::VideoSource>(std::move(settings), sender_.handler());
}

BoardVideo::~BoardVideo() { stop(); }

// The socket opens once and is kept; later starts only retarget it.
void BoardVideo::start(int port) {
    std::string error;
    if (!open_) {
        open_ = sender_.open(static_cast<std::uint16_t>(port), error);
        ASSERT_TRUE(open_) << error;
    }
    sender_.retarget(static_cast<std::uint16_t>(port));
    ASSERT_TRUE(source_->start(error)) << error;
}

void BoardVideo::start(VideoWidget& w) {
    const int port = VideoWidgetProbe::boundPort(w);
    ASSERT_GT(port, 0) << "the widget listens nowhere";
    std::string error;
    if (!open_) {
        open_ = sender_.open(static_cast<std::uint16_t>(port), error);
        ASSERT_TRUE(open_) << error;
    }
    // The socket is opened above so that its port is known here, and the widget learns the sender
    // before the first packet leaves. start(port) then finds open_ set.
    w.setVideoSender(address(), senderPort());
    start(port);
}

QHostAddress BoardVideo::address() const { return QHostAddress(sender_.address()); }

quint16 BoardVideo::senderPort() const { return sender_.localPort(); }

void BoardVideo::stop() { source_->stop(); }

std::unique_ptr<VideoWidget> shownWidget(int width, int height) {
    auto w = std::make_unique<VideoWidget>(0);
    w->resize(width, height);
    w->show();
    return w;
}

bool waitForFrame(VideoWidget& w, int width, int height, int timeoutMs) {
    return QTest::qWaitFor(
        [&] {
            QImage frame;
            return w.currentFrame(frame) && frame.width() == width && frame.height() == height;
        },
        timeoutMs);
}

struct DecodedStamps::State {
    mutable std::mutex mutex;
    std::set<std::uint16_t> stamps;
};

namespace {

// Runs on the pipeline's streaming thread and passes the buffer on whatever happens; a picture
// that can't be mapped or read just adds no stamp.
GstPadProbeReturn onDecoded(GstPad* pad, GstPadProbeInfo* info, gpointer user) {
    // The probe and its data were handed over under the pad's lock.
    orvix::thread_order::acquire(user);
    auto& state = **static_cast<std::shared_ptr<DecodedStamps::State>*>(user);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    GstVideoInfo vinfo;
    const bool known = buffer && caps && gst_video_info_from_caps(&vinfo, caps);
    if (caps) gst_caps_unref(caps);
    GstVideoFrame frame;
    if (!known || !gst_video_frame_map(&frame, &vinfo, buffer, GST_MAP_READ)) return GST_PAD_PROBE_OK;
    const auto stamp = orvix::test::readFrameStamp(static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                                                   GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0),
                                                   GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame));
    gst_video_frame_unmap(&frame);
    if (stamp) {
        std::lock_guard lock(state.mutex);
        state.stamps.insert(*stamp);
    }
    return GST_PAD_PROBE_OK;
}

}  // namespace

// Without a sink or its pad, pad_ stays null and attached() reports false. The pad reference is
// kept for the destructor.
DecodedStamps::DecodedStamps(VideoWidget& w) : state_(std::make_shared<State>()) {
    GstElement* sink = VideoWidgetProbe::element(w, "video_sink");
    if (!sink) return;
    pad_ = gst_element_get_static_pad(sink, "sink");
    gst_object_unref(sink);
    if (!pad_) return;
    // The probe holds its own share of the state, freed by the destroy callback, so a callback
    // still running never outlives the set it writes to.
    auto* user = new std::shared_ptr<State>(state_);
    orvix::thread_order::release(user);
    probe_ = gst_pad_add_probe(
        pad_, GST_PAD_PROBE_TYPE_BUFFER, &onDecoded, user,
        [](gpointer user) { delete static_cast<std::shared_ptr<State>*>(user); });
}

DecodedStamps::~DecodedStamps() {
    if (!pad_) return;
    gst_pad_remove_probe(pad_, probe_);
    gst_object_unref(pad_);
}

// With stamps 5, 7 and 9, countIn(5, 9) gives 2.
int DecodedStamps::countIn(std::uint64_t from, std::uint64_t to) const {
    std::lock_guard lock(state_->mutex);
    int n = 0;
    for (const std::uint16_t stamp : state_->stamps) n += stamp >= from && stamp < to;
    return n;
}

std::int64_t DecodedStamps::highest() const {
    std::lock_guard lock(state_->mutex);
    return state_->stamps.empty() ? -1 : std::int64_t(*state_->stamps.rbegin());
}

// Empty both when the widget has no frame and when no stamp reads from it.
std::optional<std::uint16_t> stampOf(VideoWidget& w) {
    QImage frame;
    if (!w.currentFrame(frame)) return std::nullopt;
    return orvix::test::readFrameStamp(frame.constBits(), frame.bytesPerLine(), frame.width(),
                                       frame.height());
}

QImage grabbed(QWidget& w) { return w.grab().toImage().convertToFormat(QImage::Format_RGB32); }

// Alpha is ignored. (10, 20, 30) against (12, 15, 30) differs by 2, 5 and 0, giving 5.
int colourDistance(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b))});
}

}  // namespace videotest
