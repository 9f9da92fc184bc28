/*
 * Gives the video tests captured log lines, made-up frames, a sending board and checks on what a
 * widget shows. VideoLog hooks the process-wide Qt message handler and answers its queries from a
 * mutex-guarded list of lines. BoardVideo passes the output of its source to its sender, so the
 * sender is opened and aimed at a port before the source starts. The waiting helpers poll while Qt
 * events keep running.
 */
#include "tests/station/link/video_test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMutexLocker>

#include <cstring>

#include "station/link/app_dir.h"
#include "tests/peers/video_source/frame_stamp.h"

namespace videotest {
namespace {

QMutex g_logMutex;
QStringList g_lines;
QtMessageHandler g_previous = nullptr;

// Stores a warning "lost" as "W lost"; critical and fatal both become "C". The lock is released
// before forwarding, so the previous handler never runs under it.
void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (context.category && std::strcmp(context.category, "tarvex.video") == 0) {
        const char* level = type == QtDebugMsg     ? "D"
                            : type == QtInfoMsg    ? "I"
                            : type == QtWarningMsg ? "W"
                                                   : "C";
        QMutexLocker lock(&g_logMutex);
        g_lines << QString::fromLatin1(level) + QLatin1Char(' ') + text;
    }
    if (g_previous) g_previous(type, context, text);
}

}  // namespace

void initGstreamer() { gst_init(nullptr, nullptr); }

void RenderLogTest::SetUp() {
    ASSERT_TRUE(dir_.isValid());
    setApplicationDir(dir_.path());
}

// Later log writes must not aim at a folder that goes with the fixture.
void RenderLogTest::TearDown() { setApplicationDir(QString()); }

QString RenderLogTest::renderLogPath() const { return dir_.path() + "/render_diag.log"; }

QString RenderLogTest::renderLog() const {
    QFile f(renderLogPath());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Pixels are written as B, G, R, 255. With width 4, height 2, stride 16 and sizeChange -4 the
// buffer has 28 bytes, so the last pixel, at offset 28, is left out.
GstBuffer* solidBuffer(int width, int height, int stride, QRgb colour, int sizeChange) {
    const qsizetype size = qsizetype(height) * stride + sizeChange;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, std::max<qsizetype>(size, 0), nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    // Stride padding keeps this value, so it differs from zeroed memory.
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

VideoLog::VideoLog() {
    {
        QMutexLocker lock(&g_logMutex);
        g_lines.clear();
    }
    // Keep one VideoLog alive at a time: a second would save captureMessage as its own predecessor
    // and forward to itself endlessly.
    g_previous = qInstallMessageHandler(&captureMessage);
}

VideoLog::~VideoLog() { qInstallMessageHandler(g_previous); }

QStringList VideoLog::lines() const {
    QMutexLocker lock(&g_logMutex);
    return g_lines;
}

bool VideoLog::contains(const QString& text) const { return count(text) > 0; }

// Counts matching lines, not occurrences: a line holding the text twice adds one.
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

// The source sends through sender_'s handler, so it stops before the members go.
BoardVideo::~BoardVideo() { stop(); }

void BoardVideo::start(int port) {
    std::string error;
    if (!open_) {
        open_ = sender_.open(static_cast<std::uint16_t>(port), error);
        ASSERT_TRUE(open_) << error;
    }
    // A restart keeps the open sender and only changes its target.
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
    // The widget learns the sender's address and port before the first packet leaves, which is why
    // the sender is opened here and not left to start(port).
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
            // The size check keeps a frame left from an earlier stream of another size from ending
            // the wait.
            return w.currentFrame(frame) && frame.width() == width && frame.height() == height;
        },
        timeoutMs);
}

std::optional<std::uint16_t> stampOf(VideoWidget& w) {
    QImage frame;
    if (!w.currentFrame(frame)) return std::nullopt;
    return orvix::test::readFrameStamp(frame.constBits(), frame.bytesPerLine(), frame.width(),
                                       frame.height());
}

QImage grabbed(QWidget& w) { return w.grab().toImage().convertToFormat(QImage::Format_RGB32); }

// The largest single channel difference, alpha ignored: (10, 20, 30) against (12, 15, 30) gives 5.
int colourDistance(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b))});
}

}  // namespace videotest
