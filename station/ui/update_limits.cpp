#include "station/ui/update_limits.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QVariant>

#include <algorithm>

namespace {

const char* const kOversizeProperty = "tarvexOversize";

// What Qt may hold ahead of a reader that takes the data as it comes.
constexpr qint64 kMaxReadBuffer = 1024 * 1024;

}  // namespace

void refuseOversize(QNetworkReply* reply, const QString& text) {
    if (reply->property(kOversizeProperty).isValid()) return;
    reply->setProperty(kOversizeProperty, text);
    reply->abort();
}

QString oversizeText(const QNetworkReply* reply) { return reply->property(kOversizeProperty).toString(); }

void limitReplySize(QNetworkReply* reply, qint64 limit, const QString& text) {
    // Qt stops reading from the socket while its buffer is full, so a body
    // larger than the bound is not taken in ahead of the checks below.
    reply->setReadBufferSize(std::min(limit + 1, kMaxReadBuffer));
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, limit, text] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > limit) refuseOversize(reply, text);
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [reply, limit, text](qint64 received, qint64 total) {
                         if (received > limit || total > limit) refuseOversize(reply, text);
                     });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, limit, text] {
        if (reply->bytesAvailable() > limit) refuseOversize(reply, text);
    });
}

QString sizeText(qint64 bytes) {
    constexpr qint64 kib = 1024;
    constexpr qint64 mib = 1024 * kib;
    if (bytes >= mib && bytes % mib == 0) return QStringLiteral("%1 МиБ").arg(bytes / mib);
    if (bytes >= kib && bytes % kib == 0) return QStringLiteral("%1 КиБ").arg(bytes / kib);
    return QStringLiteral("%1 байт").arg(bytes);
}
