// The bounds on what the station takes from the update host, and the rules
// that hold a reply to them: the largest files, and how long a fetch may
// take. A reply that passes a bound is stopped as soon as that is known,
// so that neither memory, disk nor a pending check is held by whoever
// serves it, however slowly the bytes come.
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

// How long a fetch may take. A timeout that restarts with every byte
// bounds nothing: a host sending a byte now and then keeps it alive.
struct Deadlines {
    // The manifest and a signature come whole within this time.
    int manifestMs = 15000;
    int signatureMs = 15000;
    // The archive comes at this average rate at least, counted over each
    // window from the request on, so a download of the largest archive
    // ends within its size at that rate plus a window.
    qint64 archiveBytesPerSecond = 16 * 1024;
    int archiveWindowMs = 60000;
};

}  // namespace update_limits

// Stops reply once it is known to carry more than limit bytes: by a
// larger Content-Length before any of the body, or by what has arrived and
// not been read yet. At most about limit bytes are buffered meanwhile. The
// reply then ends with OperationCanceledError and stopText(reply) is
// text. A reader that takes the data as it comes counts it itself and
// calls stopReply.
void limitReplySize(QNetworkReply* reply, qint64 limit, const QString& text);

// Stops reply when it has not finished ms after this call, however much
// of it has come; stopText(reply) is then text.
void limitReplyTime(QNetworkReply* reply, int ms, const QString& text);

// Stops reply when one of the windows of windowMs from this call on
// brings less than bytesPerSecond on average (nothing at all counts: a
// stalled reply ends too); stopText(reply) is then text.
void limitReplyRate(QNetworkReply* reply, qint64 bytesPerSecond, int windowMs, const QString& text);

// Stops reply for passing one of its bounds; text says which.
void stopReply(QNetworkReply* reply, const QString& text);

// Why reply was stopped for a bound; empty when it was not.
QString stopText(const QNetworkReply* reply);

// A bound as the operator reads it: "64 байт", "64 КиБ", "512 МиБ".
QString sizeText(qint64 bytes);
// A time bound as the operator reads it: "30 с", "1500 мс".
QString durationText(int ms);
