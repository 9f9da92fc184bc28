// How smoothly video reaches the screen: the frame rate every second, a
// "hitch" line in render_diag.log whenever the GUI thread was held up, and
// with verbose diagnostics a five-second statistics line on frame gaps,
// paint times, the delay from a frame's arrival to a paint and GUI stalls.
#include <QDateTime>
#include <QTime>

#include <algorithm>

#include "station/base/app_dir.h"
#include "station/base/log_categories.h"
#include "station/video/video_widget.h"

namespace {

constexpr qint64 kTickMs = 20;
constexpr qint64 kHitchAfterMs = 60;
constexpr qint64 kFpsWindowMs = 1000;
constexpr qint64 kStatWindowMs = 5000;

void appendRenderLine(const QString& line) {
    // A line that cannot be written is dropped; nothing depends on the file.
    // Its lines end as the platform's text files do.
    appendLogLine(applicationDir() + QStringLiteral("/render_diag.log"), line, LineEnd::Lf);
}

QString clockText() { return QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz")); }

}  // namespace

void VideoWidget::onDiagTick() { diagTickAt(QDateTime::currentMSecsSinceEpoch()); }

void VideoWidget::diagTickAt(qint64 now) {
    if (fpsWindowStartMs == 0) {
        fpsWindowStartMs = now;
    } else if (now - fpsWindowStartMs >= kFpsWindowMs) {
        int frames = 0;
        {
            QMutexLocker lock(&frameMutex);
            frames = fpsFrames;
            fpsFrames = 0;
        }
        const qint64 window = std::max<qint64>(1, now - fpsWindowStartMs);
        fpsWindowStartMs = now;
        emit fpsChanged(static_cast<int>(qint64(frames) * 1000 / window));
    }

    if (lastTickMs != 0) {
        const qint64 lateness = now - lastTickMs - kTickMs;
        guiStallMaxMs = std::max(guiStallMaxMs, lateness);
        if (lateness > kHitchAfterMs)
            appendRenderLine(QStringLiteral("hitch %1: gui-stall=%2 ms")
                                 .arg(clockText(), QString::number(lateness)));
    }
    lastTickMs = now;

    if (lastFlushMs == 0)
        lastFlushMs = now;
    else if (now - lastFlushMs >= kStatWindowMs)
        diagFlush(now);
}

void VideoWidget::diagFlush(qint64 now) {
    qint64 gapTotal = 0;
    qint64 gapMax = 0;
    int frames = 0;
    int dropped = 0;
    {
        QMutexLocker lock(&frameMutex);
        gapTotal = gapTotalMs;
        frames = statFrames;
        gapMax = gapMaxMs;
        dropped = shortBuffers;
        gapTotalMs = 0;
        statFrames = 0;
        gapMaxMs = 0;
        shortBuffers = 0;
    }
    if (dropped > 0)
        qCWarning(lcVideo()) << "Dropped" << dropped << "video frames shorter than their rows";
    if (diagVerbose()) {
        const qint64 gapAvg = frames > 0 ? gapTotal / frames : 0;
        const qint64 paintAvg = paintCount > 0 ? paintTotalMs / paintCount : 0;
        appendRenderLine(QStringLiteral("stat %1: frames=%2 gap avg/max=%3/%4 ms | paint "
                                        "avg/max=%5/%6 ms | present-lag max=%7 ms | gui-stall "
                                        "max=%8 ms")
                             .arg(clockText(), QString::number(frames), QString::number(gapAvg),
                                  QString::number(gapMax), QString::number(paintAvg),
                                  QString::number(paintMaxMs), QString::number(presentLagMaxMs),
                                  QString::number(guiStallMaxMs)));
    }
    lastFlushMs = now;
    paintCount = 0;
    paintTotalMs = 0;
    paintMaxMs = 0;
    presentLagMaxMs = 0;
    guiStallMaxMs = 0;
}

void VideoWidget::notePresented() {
    // Under frameMutex, on the streaming thread, right after the copy.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (lastFrameMs != 0) {
        const qint64 gap = now - lastFrameMs;
        gapTotalMs += gap;
        gapMaxMs = std::max(gapMaxMs, gap);
    }
    ++statFrames;
    ++fpsFrames;
    lastFrameMs = now;
    lastPresentMs = now;
}
