// The one-second ping of a session and the link supervision it drives: a
// matching reply brings linkUp up, a request left unanswered for 999 ms
// takes it down; the round trip and the board's load and temperature go to
// the status bar, the recording's burnt-in text and the telemetry log.
#include <QDateTime>
#include <QUdpSocket>

#include "station/input/control_messages.h"
#include "station/input/crossfire_client.h"
#include "station/base/log_categories.h"
#include "station/telemetry/telem_log.h"
#include "station/video/video_widget.h"
#include "station/ui/main_window.h"
#include "station/ui/status_bar.h"

namespace {

constexpr int kPingTimeoutMs = 999;

}  // namespace

void MainWindow::sendPingRequest() {
    if (!crossfire || !crossfire->udpSocket) return;
    // The time-out is due 1 ms before this request; when the request timer
    // runs a little late it comes first, and restarting the time-out would
    // keep a silent board's link up for ever. An unanswered request is
    // timed out here then.
    if (pingTimeoutTimer.isActive()) {
        pingTimeoutTimer.stop();
        handlePingTimeout();
    }
    // Numbering goes on across sessions: a late reply of an earlier session
    // never matches.
    pingSeq = (pingSeq + 1) % 256;
    crossfire->udpSocket->writeDatagram(pingRequest(QDateTime::currentMSecsSinceEpoch(), static_cast<quint32>(pingSeq)),
                                        crossfire->targetAddress, static_cast<quint16>(crossfire->targetPort));
    pingTimeoutTimer.start(kPingTimeoutMs);
}

void MainWindow::handlePingResponse(QByteArray data) {
    const std::optional<PingReply> reply = parsePingReply(data);
    if (!reply || reply->seq != static_cast<quint32>(pingSeq)) return;
    const double roundTrip = static_cast<double>(QDateTime::currentMSecsSinceEpoch() - reply->sentMs);
    if (statusBar) statusBar->setPingValue(roundTrip);
    if (videoWidget) videoWidget->setPingText(QStringLiteral("PING: %1 ms").arg(truncateToInt(roundTrip)));
    pingTimeoutTimer.stop();
    confirmSessionTags();
    if (!linkUp) TelemetryLog::event(QStringLiteral("LINK"), QStringLiteral("up"));
    linkUp = true;
    TelemetryLog::ping(truncateToInt(roundTrip));
    TelemetryLog::board(reply->cpuPercent(), reply->temperatureC());
    qCDebug(lcMain) << "Ping:" << roundTrip << "ms, CPU:" << reply->cpuLoad << "%, Temp:" << reply->temperature;
}

void MainWindow::handlePingTimeout() {
    if (statusBar) statusBar->setPingValue(-1);
    if (videoWidget) videoWidget->setPingText(QStringLiteral("PING: ---"));
    if (linkUp) TelemetryLog::event(QStringLiteral("LINK"), QStringLiteral("lost"));
    linkUp = false;
    qCDebug(lcMain) << "Ping timeout";
}
