// The largest files the station takes from the update host, and the rule
// that holds a reply to one of them: a reply that is larger is stopped as
// soon as that is known, so neither memory nor disk takes more than the
// bound from whoever serves it.
#pragma once

#include <QString>
#include <QtGlobal>

class QNetworkReply;

namespace update_limits {

// A manifest is a few hundred bytes of JSON.
inline constexpr qint64 kManifestBytes = 64 * 1024;
// An Ed25519 signature is 64 bytes; anything longer is not one.
inline constexpr qint64 kSignatureBytes = 64;
// The station's release archive, with room to grow.
inline constexpr qint64 kArchiveBytes = 512LL * 1024 * 1024;

}  // namespace update_limits

// Stops reply once it is known to carry more than limit bytes: by a
// larger Content-Length before any of the body, or by what has arrived and
// not been read yet. At most about limit bytes are buffered meanwhile. The
// reply then ends with OperationCanceledError and oversizeText(reply) is
// text. A reader that takes the data as it comes counts it itself and
// calls refuseOversize.
void limitReplySize(QNetworkReply* reply, qint64 limit, const QString& text);

// Stops reply for carrying more than it may; text says so.
void refuseOversize(QNetworkReply* reply, const QString& text);

// Why reply was stopped for its size; empty when it was not.
QString oversizeText(const QNetworkReply* reply);

// A bound as the operator reads it: "64 байт", "64 КиБ", "512 МиБ".
QString sizeText(qint64 bytes);
