#include "station/update/update_limits.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QVariant>

#include <algorithm>
#include <memory>

namespace {

const char* const kStopProperty = "tarvexStopped";

// What Qt may hold ahead of a reader that takes the data as it comes.
constexpr qint64 kMaxReadBuffer = 1024 * 1024;

}  // namespace

void stopReply(QNetworkReply* reply, const QString& text) {
    if (reply->property(kStopProperty).isValid()) return;
    reply->setProperty(kStopProperty, text);
    reply->abort();
}

QString stopText(const QNetworkReply* reply) { return reply->property(kStopProperty).toString(); }

void limitReplySize(QNetworkReply* reply, qint64 limit, const QString& text) {
    // Qt stops reading from the socket while its buffer is full, so a body
    // larger than the bound is not taken in ahead of the checks below.
    reply->setReadBufferSize(std::min(limit + 1, kMaxReadBuffer));
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, limit, text] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > limit) stopReply(reply, text);
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [reply, limit, text](qint64 received, qint64 total) {
                         if (received > limit || total > limit) stopReply(reply, text);
                     });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, limit, text] {
        if (reply->bytesAvailable() > limit) stopReply(reply, text);
    });
}

void limitReplyTime(QNetworkReply* reply, int ms, const QString& text) {
    // The timer goes with the reply; a finished reply waiting for its
    // deferred delete is left alone.
    QTimer::singleShot(ms, reply, [reply, text] {
        if (!reply->isFinished()) stopReply(reply, text);
    });
}

void limitReplyRate(QNetworkReply* reply, qint64 bytesPerSecond, int windowMs, const QString& text) {
    struct Count {
        qint64 received = 0;
        qint64 atWindowStart = 0;
    };
    auto count = std::make_shared<Count>();
    const qint64 perWindow = bytesPerSecond * windowMs / 1000;
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [count](qint64 received, qint64) { count->received = received; });
    auto* window = new QTimer(reply);
    window->setInterval(windowMs);
    QObject::connect(window, &QTimer::timeout, reply, [reply, count, perWindow, text] {
        if (reply->isFinished()) return;
        if (count->received - count->atWindowStart < perWindow) {
            stopReply(reply, text);
            return;
        }
        count->atWindowStart = count->received;
    });
    window->start();
}

QString sizeText(qint64 bytes) {
    constexpr qint64 kib = 1024;
    constexpr qint64 mib = 1024 * kib;
    if (bytes >= mib && bytes % mib == 0) return QStringLiteral("%1 МиБ").arg(bytes / mib);
    if (bytes >= kib && bytes % kib == 0) return QStringLiteral("%1 КиБ").arg(bytes / kib);
    return QStringLiteral("%1 байт").arg(bytes);
}

QString durationText(int ms) {
    if (ms >= 1000 && ms % 1000 == 0) return QStringLiteral("%1 с").arg(ms / 1000);
    return QStringLiteral("%1 мс").arg(ms);
}
