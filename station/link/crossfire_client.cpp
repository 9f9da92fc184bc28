/*
 * Two timers and one socket drive the client. The send timer packs the joystick's latest channels
 * for the target, while the monitor timer compares the joystick's state with joystickReported,
 * calls a handler once per change and asks for a new scan while nothing is connected. Incoming
 * datagrams pass the sender check in onReadReady() and are then sorted by route(). A handler may
 * call stop(), so the socket pointer has to be tested again after each one.
 */
#include "station/link/crossfire_client.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

#include "station/link/control_messages.h"
#include "station/link/joystick_handler.h"
#include "station/link/log_categories.h"

namespace {

constexpr int kMonitorIntervalMs = 500;
constexpr int kSendIntervalMs = 20;

}  // namespace

CrossfireClient::CrossfireClient(const QString& host, int port, JoystickHandler* joystick, QObject* parent)
    : QObject(parent), targetAddress(host), targetPort(port), joystick(joystick) {
    monitorTimer.setInterval(kMonitorIntervalMs);
    sendTimer.setInterval(kSendIntervalMs);
    // The board's RC link expects evenly spaced packets.
    sendTimer.setTimerType(Qt::PreciseTimer);
    connect(&monitorTimer, &QTimer::timeout, this, &CrossfireClient::monitorJoystick);
    connect(&sendTimer, &QTimer::timeout, this, &CrossfireClient::sendDataLoop);
}

CrossfireClient::~CrossfireClient() { stop(); }

void CrossfireClient::start() {
    if (started) return;
    udpSocket = new QUdpSocket(this);
    if (!udpSocket->bind(QHostAddress::Any, 0))
        qCCritical(lcCrossfire).noquote() << "UDP bind failed:" << udpSocket->errorString();
    connect(udpSocket, &QUdpSocket::readyRead, this, &CrossfireClient::onReadReady);
    joystick->initJoystick();
    // The scan runs in the background, so a joystick it finds later is reported by
    // monitorJoystick() instead.
    if (joystick->isConnected()) {
        joystickReported = true;
        if (joystickConnectedHandler) joystickConnectedHandler(joystick->productName());
    }
    started = true;
    monitorTimer.start();
    sendTimer.start();
    qCInfo(lcCrossfire).noquote() << "Client started, target:"
                                  << targetAddress.toString() + QLatin1Char(':') + QString::number(targetPort);
}

void CrossfireClient::stop() {
    started = false;
    monitorTimer.stop();
    sendTimer.stop();
    if (udpSocket) {
        udpSocket->close();
        // Deleted later: stop() may run inside this socket's readyRead.
        udpSocket->deleteLater();
        udpSocket = nullptr;
    }
    qCInfo(lcCrossfire) << "Client stopped";
}

void CrossfireClient::setRemoteDetection(bool on) {
    if (!udpSocket) return;
    udpSocket->writeDatagram(detectionSwitchCommand(on), targetAddress, static_cast<quint16>(targetPort));
    qCInfo(lcCrossfire).noquote() << "Детекция на борту:" << (on ? "включена" : "выключена");
}

quint16 CrossfireClient::mapToCrsfRange(short value) { return JoystickHandler::mapToCrsfRange(value); }

void CrossfireClient::sendDataLoop() {
    // Until a first report is decoded the channels hold only their unset value, -32767, which must
    // not reach the board as stick positions.
    if (!started || !udpSocket || !joystick->isConnected() || !joystick->hasData()) return;
    udpSocket->writeDatagram(rcChannelsPacket(joystick->getState()), targetAddress,
                             static_cast<quint16>(targetPort));
    ++rcPacketsSent_;
}

void CrossfireClient::monitorJoystick() {
    if (joystick->isConnected()) {
        if (!joystickReported) {
            if (joystickConnectedHandler) joystickConnectedHandler(joystick->productName());
            joystickReported = true;
        }
        // Returning here matters: initJoystick() would give up the open joystick and look for it
        // again.
        return;
    }
    if (joystickReported) {
        if (joystickLostHandler) joystickLostHandler();
        joystickReported = false;
    }
    // Asked for on every 500 ms tick; the handler's own limit of one scan per 2000 ms spaces the
    // real scans.
    joystick->initJoystick();
}

void CrossfireClient::onReadReady() {
    // A handler may stop the client; the loop ends with the socket.
    while (udpSocket && udpSocket->hasPendingDatagrams()) {
        // Taken off the queue before its sender is checked, so a dropped datagram cannot keep the
        // loop busy.
        const QNetworkDatagram datagram = udpSocket->receiveDatagram();
        // Only the target speaks for the board: anything else on this port
        // (another local program, a spoofed reply) is dropped.
        if (datagram.senderPort() != targetPort ||
            !datagram.senderAddress().isEqual(targetAddress, QHostAddress::ConvertV4MappedToIPv4))
            continue;
        route(datagram.data());
    }
}

// The prefixes are tested before the size, since a MAVL datagram of 20 bytes in all would
// otherwise pass for a ping reply.
void CrossfireClient::route(const QByteArray& d) {
    if (d.startsWith("MAVL")) {
        if (mavlinkHandler) mavlinkHandler(d.mid(4));
        return;
    }
    if (d.startsWith("DETR") && detectionsHandler) {
        detectionsHandler(parseDetections(d.mid(4)));
        return;
    }
    if (d.startsWith("DETS") && detectionStateHandler) {
        // Gets the whole datagram, prefix included, unlike the two handlers above.
        detectionStateHandler(detectionState(d));
        return;
    }
    // Only the exact size counts; a datagram that matches nothing is dropped silently.
    if (d.size() == kPingReplySize && pingReplyHandler) pingReplyHandler(d);
}
