// Whether video arrives, and the no-video label that says it does not: the
// stream counts as active while decoded frames keep coming, and the label
// shows once no frame arrived for a second, unless another centred panel
// is up.
#include <QLabel>

#include "station/link/video_callbacks.h"
#include "station/link/video_widget.h"

namespace {

constexpr int kWatchdogMs = 300;
// A stream is inactive, and the label may show, once this much time passed
// without a frame.
constexpr qint64 kNoVideoAfterMs = 999;

}  // namespace

void VideoWidget::setNoLinkText(const QString& text) {
    if (noLinkLabel) noLinkLabel->setText(text);
}

void VideoWidget::hideNoLink() {
    // The watchdog keeps running: it is what notices the frames stopping.
    noLinkClock.invalidate();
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
    if (!noLinkTimer.isActive()) {
        if (!noLinkClock.isValid()) noLinkClock.start();
        noLinkTimer.start(kWatchdogMs);
    }
}

void VideoWidget::noLinkWatchdog() {
    if (!noLinkLabel) return;
    if (streamActive) {
        const qint64 last = lastDecodedMs.load();
        if (last == 0 || videoMonotonicMs() - last > kNoVideoAfterMs) {
            // The frames stopped more than a second ago. The clock stays
            // invalid, so the label may show at once.
            streamActive = false;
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
    if (noLinkClock.isValid() && noLinkClock.elapsed() <= kNoVideoAfterMs) return;
    if (noLinkLabel->isHidden()) noLinkLabel->show();
    // Raised on every tick, so that it stays above overlays raised later.
    noLinkLabel->raise();
}
