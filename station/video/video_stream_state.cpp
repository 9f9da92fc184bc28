// Whether video arrives, and the no-video label that says it does not: the
// stream counts as active while decoded frames keep coming, and the label
// shows once no frame arrived for a second, unless another centred panel
// is up.
#include <QLabel>

#include "station/video/video_callbacks.h"
#include "station/video/video_widget.h"

namespace {

constexpr int kWatchdogMs = 300;
// A stream is inactive, and the label may show, once this much time passed
// without a frame.
constexpr qint64 kNoVideoAfterMs = 999;

}  // namespace

void VideoWidget::setNoLinkText(const QString& text) {
    noLinkText = text;
    refreshNoLinkText();
}

// While the widget could not hold its port, the label also says why no
// video can come, in a smaller line that stands out from the faint text,
// set below the middle of the picture, where the HUD draws its level line.
void VideoWidget::refreshNoLinkText() {
    if (!noLinkLabel) return;
    if (heldRefusal.isEmpty()) {
        noLinkLabel->setTextFormat(Qt::PlainText);
        noLinkLabel->setWordWrap(false);
        noLinkLabel->setText(noLinkText);
        return;
    }
    noLinkLabel->setTextFormat(Qt::RichText);
    noLinkLabel->setWordWrap(true);
    noLinkLabel->setText(QStringLiteral("<div>%1</div><div style=\"margin-top:60px;font-size:22px;color:#ff5566;\">%2</div>")
                             .arg(noLinkText.toHtmlEscaped(), heldRefusal.toHtmlEscaped()));
}

void VideoWidget::hideNoLink() {
    // The watchdog keeps running: it is what notices the frames stopping.
    noLinkSinceMs = -1;
    if (noLinkLabel) noLinkLabel->hide();
    if (!streamActive) {
        streamActive = true;
        emit streamActiveChanged(true);
    }
}

void VideoWidget::showNoLink() {
    if (streamActive) {
        streamActive = false;
        emit streamActiveChanged(false);
    }
    // The limit counts from the first inactivity after the last frame (a
    // stop, an end of stream, an error), also when the watchdog already runs.
    if (noLinkSinceMs < 0) noLinkSinceMs = clockMs();
    if (!noLinkTimer.isActive()) noLinkTimer.start(kWatchdogMs);
}

void VideoWidget::noLinkWatchdog() {
    ++noLinkTicks;
    if (!noLinkLabel) return;
    const qint64 now = clockMs();
    if (streamActive) {
        const qint64 last = lastDecodedMs.load();
        if (last == 0 || now - last > kNoVideoAfterMs) {
            // The frames stopped: the limit counts from the last one.
            streamActive = false;
            noLinkSinceMs = last == 0 ? now : last;
            emit streamActiveChanged(false);
        }
    }
    for (const QPointer<QWidget>& overlay : centerOverlays) {
        if (overlay && overlay != noLinkLabel && overlay->isVisible()) {
            noLinkLabel->hide();
            return;
        }
    }
    if (streamActive) {
        noLinkLabel->hide();
        return;
    }
    if (noLinkSinceMs >= 0 && now - noLinkSinceMs <= kNoVideoAfterMs) return;
    if (noLinkLabel->isHidden()) noLinkLabel->show();
    // Raised on every tick, so that it stays above overlays raised later.
    noLinkLabel->raise();
}
