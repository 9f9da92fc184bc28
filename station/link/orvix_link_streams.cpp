// The stream layer: each engine datagram dispatched by its stream byte,
// the boards' control datagrams to the bridge's clients, the video
// forward with its loss statistics, and sendControl.
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkDatagram>

#include <algorithm>
#include <cmath>

#include "overlay/engine/engine.h"
#include "station/base/log_categories.h"
#include "station/link/orvix_link.h"
#include "station/base/orvix_log.h"
#include "station/ssh/ssh_tunnel.h"

namespace {

// More than this without a counted RTP packet is a gap in the video.
constexpr qint64 kVideoGapMs = 1500;
constexpr int kRtpHeaderSize = 12;
constexpr int kRtpSeqModulo = 65536;
// A packet this many numbers or more ahead of the expected one, or more than
// this many behind it, has left the sequence rather than lost or overtaken
// packets of it (the usual receiver bounds for RTP).
constexpr int kRtpMaxDropout = 3000;
constexpr int kRtpMaxMisorder = 100;
constexpr int kMinBitrate = 300;
constexpr int kMaxBitrate = 50000;

QString hexId(quint64 id) { return QString::number(id, 16); }

// "rtp_bitrate" of a settings document as a whole number; 0 when the
// document does not parse, or the value is missing, fractional or no number.
double settingsBitrate(const QByteArray& json) {
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (!doc.isObject()) return 0;
    const QJsonValue v = doc.object().value(QLatin1String("rtp_bitrate"));
    if (!v.isDouble()) return 0;
    const double d = v.toDouble();
    return std::isfinite(d) && d == std::floor(d) ? d : 0;
}

}  // namespace

bool OrvixLink::sendOnStream(quint64 board, DatagramStream stream, const QByteArray& payload) {
    if (!engine_ || board == 0) return false;
    QByteArray datagram;
    datagram.reserve(payload.size() + 1);
    datagram.append(static_cast<char>(stream));
    datagram.append(payload);
    return engine_->sendDatagram(board, reinterpret_cast<const std::uint8_t*>(datagram.constData()),
                                 static_cast<std::size_t>(datagram.size()));
}

void OrvixLink::handleEngineDatagram(quint64 from, const QByteArray& data) {
    if (data.size() < 2) return;
    const auto stream = static_cast<quint8>(data[0]);
    const QByteArray payload = data.mid(1);
    if (diagVerbose())
        orvLog(QStringLiteral("engine IN stream=%1 %2B from %3").arg(stream).arg(payload.size()).arg(hexId(from)));
    switch (static_cast<DatagramStream>(stream)) {
    case DatagramStream::controlStream: handleControl(from, payload); break;
    case DatagramStream::videoStream: handleVideo(from, payload); break;
    case DatagramStream::telemetryStream:
        if (from == activePeer_) emit telemetryReceived(payload);
        break;
    case DatagramStream::sshStream: tunnel_->onFrame(from, payload); break;
    default: break;
    }
}

void OrvixLink::handleControl(quint64 from, const QByteArray& payload) {
    if (payload.startsWith("SETS")) {
        const double bitrate = settingsBitrate(payload.mid(4));
        if (bitrate > 0) maxBitrate_ = std::max(kMinBitrate, static_cast<int>(std::min<double>(bitrate, kMaxBitrate)));
    }
    bridge_.fanOut(from, payload);
    emit controlDatagramReceived(from, payload);
}

void OrvixLink::handleVideo(quint64 from, const QByteArray& payload) {
    if (from != activePeer_) {
        if (diagVerbose())
            orvLog(QStringLiteral("video DROP from %1 (active %2)").arg(hexId(from), hexId(activePeer_)));
        return;
    }
    if (payload.size() >= kRtpHeaderSize) {
        countRtp(nowMs(), (static_cast<quint8>(payload[2]) << 8) | static_cast<quint8>(payload[3]));
        rtpBytes_ += payload.size();
        ++rtpPackets_;
    }
    // Only to the socket the station holds: without it, the port may be
    // anybody's.
    const quint16 port = videoReceiverPort_;
    const qint64 sent = port != 0 && bindVideoSocket()
                            ? videoSocket_.writeDatagram(payload, QHostAddress(QHostAddress::LocalHost), port)
                            : -1;
    if (diagVerbose()) orvLog(QStringLiteral("video OUT %1B to 127.0.0.1:%2").arg(sent).arg(port));
}

void OrvixLink::setVideoReceiver(quint16 port) { videoReceiverPort_ = port; }

// Bound to 127.0.0.1 and not shared: no other socket can send from this
// address and port, which is how the video pipeline knows the forward.
bool OrvixLink::bindVideoSocket() {
    if (videoSocket_.state() == QAbstractSocket::BoundState) return true;
    return videoSocket_.bind(QHostAddress(QHostAddress::LocalHost), 0, QAbstractSocket::DontShareAddress);
}

quint16 OrvixLink::videoForwardPort() { return bindVideoSocket() ? videoSocket_.localPort() : 0; }

void OrvixLink::countRtp(qint64 now, int seq) {
    if (now - lastRtpMs_ > kVideoGapMs) {
        restartRtpTracking(now, seq);
        return;
    }
    lastRtpMs_ = now;
    if (rtpExpectedSeq_ == -1 || seq == rtpExpectedSeq_) {
        rtpExpectedSeq_ = (seq + 1) % kRtpSeqModulo;
        rtpJumpNextSeq_ = -1;
        return;
    }
    // A jump far from the sequence is no loss: a sender that restarted (an
    // encoder restart) numbers from anywhere. Booked as loss it would drive
    // the bitrate hint to its floor; taken as late it would hide every loss
    // until the sequence wrapped past the old number. The packet after the
    // one that jumped, on the new numbering, restarts the tracking there,
    // as a gap does.
    if (seq == rtpJumpNextSeq_) {
        restartRtpTracking(now, seq);
        return;
    }
    const int ahead = (seq - rtpExpectedSeq_ + kRtpSeqModulo) % kRtpSeqModulo;
    const int behind = kRtpSeqModulo - ahead;
    if (ahead < kRtpMaxDropout) {
        rtpLost_ += ahead;
        rtpExpectedSeq_ = (seq + 1) % kRtpSeqModulo;
        rtpJumpNextSeq_ = -1;
        return;
    }
    // A packet a little behind is late or repeated.
    if (behind <= kRtpMaxMisorder) return;
    rtpJumpNextSeq_ = (seq + 1) % kRtpSeqModulo;
}

void OrvixLink::restartRtpTracking(qint64 now, int seq) {
    rtpResyncMs_ = now;
    lastRtpMs_ = now;
    rtpExpectedSeq_ = (seq + 1) % kRtpSeqModulo;
    rtpJumpNextSeq_ = -1;
}

void OrvixLink::sendControl(const QByteArray& message) {
    if (!engine_ || activePeer_ == 0) return;
    sendOnStream(activePeer_, DatagramStream::controlStream, message);
    if (diagVerbose())
        orvLog(QStringLiteral("ctl OUT \"%1\" to %2").arg(QString::fromUtf8(message), hexId(activePeer_)));
}

void OrvixLink::setSenderTarget(quint16 port, quint64 mac) { bridge_.setSenderTarget(port, mac); }

void OrvixLink::addBridgeClient(quint16 port) { bridge_.addClient(port); }

void OrvixLink::removeBridgeClient(quint16 port) { bridge_.removeClient(port); }
