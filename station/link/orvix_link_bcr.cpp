// The video bitrate hint: every poll closes a measurement window of at
// least 2 s and, from its RTP loss and rate, asks the active board to
// lower its video bitrate ("BCR" and the kbit/s in decimal) when the link
// cannot carry it, or lets it rise again after a clean spell, never above
// the ceiling the board reported.
#include <algorithm>
#include <cstdlib>

#include "station/link/orvix_link.h"
#include "station/base/orvix_log.h"

namespace {

constexpr double kWindowSecs = 2.0;
constexpr qint64 kMinPackets = 20;
constexpr double kLossyPercent = 3.0;   // above: the window is lossy
constexpr double kHoldPercent = 0.5;    // at or above: the hint is held
constexpr double kMaxLossTaken = 50.0;  // heavier loss lowers no further
constexpr qint64 kResyncSettleMs = 8000;
constexpr qint64 kCleanBeforeRaiseMs = 15000;
constexpr qint64 kRaiseSpacingMs = 6000;
constexpr qint64 kHintSpacingMs = 2000;
constexpr int kMinHint = 300;

}  // namespace

void OrvixLink::bcrTick(qint64 now) {
    if (bcrWindowStart_ == 0) {
        bcrWindowStart_ = now;
        return;
    }
    const double secs = static_cast<double>(now - bcrWindowStart_) / 1000.0;
    if (secs < kWindowSecs) return;

    const qint64 packets = rtpPackets_;
    const qint64 lost = rtpLost_;
    const qint64 bytes = rtpBytes_;
    bcrWindowStart_ = now;
    rtpLost_ = 0;
    rtpBytes_ = 0;
    rtpPackets_ = 0;
    if (!connected_ || activePeer_ == 0 || packets < kMinPackets) return;

    const int rate = static_cast<int>(static_cast<double>(bytes) * 8.0 / 1000.0 / secs);
    const double loss = static_cast<double>(lost) * 100.0 / static_cast<double>(packets + lost);

    int hint = 0;
    if (loss > kLossyPercent) {
        lastLossMs_ = now;
        ++lossyWindows_;
        if (lossyWindows_ == 1) return;
        if (now - rtpResyncMs_ < kResyncSettleMs) return;
        hint = static_cast<int>((1.0 - std::min(loss, kMaxLossTaken) / 100.0) * rate * 0.85);
        hint = std::max(std::min(hint, maxBitrate_), kMinHint);
        if (hint == currentHint_) return;
        if (currentHint_ <= 0) {
            if (now - lastHintMs_ < kHintSpacingMs) return;
            sendHint(now, hint, loss);
            return;
        }
    } else {
        lossyWindows_ = 0;
        if (loss >= kHoldPercent) {
            lastLossMs_ = now;
            return;
        }
        // A hint is only ever raised after a first one was sent.
        if (currentHint_ <= 0) return;
        if (now - lastLossMs_ < kCleanBeforeRaiseMs || now - lastRaiseMs_ < kRaiseSpacingMs) return;
        hint = std::min(static_cast<int>(rate * 1.25), maxBitrate_);
        if (hint <= 0 || hint == currentHint_) return;
    }

    // Changes of less than 10 % are not worth a message.
    if (std::abs(hint - currentHint_) * 10 < currentHint_) return;
    if (now - lastHintMs_ < kHintSpacingMs) return;
    if (hint > currentHint_) lastRaiseMs_ = now;
    sendHint(now, hint, loss);
}

void OrvixLink::sendHint(qint64 now, int hint, double loss) {
    lastHintMs_ = now;
    currentHint_ = hint;
    orvLog(QStringLiteral("bcr: потери %1% → подсказка битрейта %2 кбит/с").arg(loss, 0, 'f', 1).arg(hint));
    sendControl(QByteArrayLiteral("BCR") + QByteArray::number(hint));
}
