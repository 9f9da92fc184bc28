/*
 * Sends the joystick's channels to one board over UDP at a fixed pace and hands the board's
 * datagrams to the handlers by kind. Two threads share the work. The object's own thread keeps the
 * QUdpSocket, the monitor timer and the handlers, while the sender thread uses the raw descriptor,
 * the stored address and a copy of the channels. start() fills in the descriptor and address
 * before it launches the sender, and stop() joins the sender before it closes the socket. Incoming
 * datagrams pass a check of their source before they are sorted by tag or size.
 */
#include "station/input/crossfire_client.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "station/input/control_messages.h"
#include "station/input/joystick_handler.h"
#include "station/base/log_categories.h"
#include "station/base/realtime_thread.h"

namespace {

constexpr int kMonitorIntervalMs = 500;
// 20 ms, which makes 50 packets a second.
constexpr long kSendIntervalNs = 20'000'000;

// Keeps tv_nsec below one second, as clock_nanosleep requires: 990,000,000 plus 20,000,000 becomes
// one more second and 10,000,000. rcBefore also relies on this form.
void addRcNs(timespec& t, long ns) {
    t.tv_nsec += ns;
    while (t.tv_nsec >= 1'000'000'000) {
        t.tv_nsec -= 1'000'000'000;
        ++t.tv_sec;
    }
}

bool rcBefore(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The target as a socket address, for the sender thread's sendto.
socklen_t rcSocketAddress(const QHostAddress& address, quint16 port, sockaddr_storage& out) {
    // Zeroing also clears the fields not set below, such as the IPv6 flow information and scope
    // id.
    std::memset(&out, 0, sizeof out);
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, sizeof bytes.c);
        return sizeof(sockaddr_in6);
    }
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    // toIPv4Address() gives a number in host order, hence htonl; the IPv6 bytes above are already
    // in network order and are copied as they are.
    in->sin_addr.s_addr = htonl(address.toIPv4Address());
    return sizeof(sockaddr_in);
}

// The local address to bind: the loopback for the bridge (no other host
// may reach the socket), every address of the family for a board on the
// LAN.
QHostAddress rcBindAddressFor(const QHostAddress& target) {
    const bool v6 = target.protocol() == QAbstractSocket::IPv6Protocol;
    if (target.isLoopback()) return QHostAddress(v6 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost);
    return QHostAddress(v6 ? QHostAddress::AnyIPv6 : QHostAddress::AnyIPv4);
}

}  // namespace

CrossfireClient::CrossfireClient(const QString& host, int port, JoystickHandler* joystick, QObject* parent)
    : QObject(parent), targetAddress(host), targetPort(port), joystick(joystick) {
    monitorTimer.setInterval(kMonitorIntervalMs);
    connect(&monitorTimer, &QTimer::timeout, this, &CrossfireClient::monitorJoystick);
}

// The sender must be joined before the members go: destroying a std::thread that is still joinable
// ends the program.
CrossfireClient::~CrossfireClient() { stop(); }

void CrossfireClient::start() {
    if (started) return;
    udpSocket = new QUdpSocket(this);
    if (udpSocket->bind(rcBindAddressFor(targetAddress), 0, QAbstractSocket::DontShareAddress)) {
        emit socketOpened(udpSocket->localPort());
    } else {
        qCCritical(lcCrossfire).noquote() << "UDP bind failed:" << udpSocket->errorString();
    }
    connect(udpSocket, &QUdpSocket::readyRead, this, &CrossfireClient::onReadReady);
    joystick->initJoystick();
    // initJoystick() opens a device on a scan thread, so a joystick is reported here only if an
    // earlier scan has connected it. Otherwise monitorJoystick() reports it later, and the flag
    // keeps it from being reported twice.
    if (joystick->isConnected()) {
        joystickReported = true;
        if (joystickConnectedHandler) joystickConnectedHandler(joystick->productName());
    }
    started = true;
    monitorTimer.start();
    // target_ and targetLength_ are plain fields without a lock. They are written before the
    // thread is created, which makes them visible to it, and must not change while it runs.
    targetLength_ = rcSocketAddress(targetAddress, static_cast<quint16>(targetPort), target_);
    sendFd_ = static_cast<int>(udpSocket->socketDescriptor());
    // Left set by an earlier stop(), this flag would end the new sender at once.
    senderStop_ = false;
    sender_ = std::thread([this] { runSender(); });
    qCInfo(lcCrossfire).noquote() << "Client started, target:"
                                  << targetAddress.toString() + QLatin1Char(':') + QString::number(targetPort);
}

void CrossfireClient::stop() {
    started = false;
    monitorTimer.stop();
    // The sender may be inside sendto() on this descriptor, so it has to end before the socket
    // closes; otherwise the number could be reused for another file. The join takes about one 20
    // ms period at most in normal running, as the sleep is not cut short.
    if (sender_.joinable()) {
        senderStop_ = true;
        sender_.join();
    }
    sendFd_ = -1;
    if (udpSocket) {
        // Only a bound socket was announced with socketOpened, so only that one is announced as
        // closing. The port is read before close(), which resets it.
        if (udpSocket->state() == QAbstractSocket::BoundState) emit socketClosing(udpSocket->localPort());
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

// The checks run from cheap to dear, and nothing goes out until a connected joystick has delivered
// a report. The counter rises only when sendto() took the whole packet, so it says nothing of
// arrival at the board.
void CrossfireClient::sendDataLoop() {
    const int fd = sendFd_.load();
    if (!started || fd < 0 || !joystick->isConnected() || !joystick->hasData()) return;
    const QByteArray packet = rcChannelsPacket(joystick->getState());
    // Nothing is queued or repeated: a packet that cannot go is gone.
    if (::sendto(fd, packet.constData(), static_cast<std::size_t>(packet.size()), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&target_), targetLength_) == packet.size())
        ++rcPacketsSent_;
}

void CrossfireClient::runSender() {
    // Each packet is due a whole period after the one before, however long
    // a send took; slots missed by a stall of this thread are skipped, not
    // sent in a burst.
    raiseRealtimeThread(QStringLiteral("RC sender"));
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!senderStop_) {
        addRcNs(next, kSendIntervalNs);
        // The deadline is absolute, so a sleep broken by a signal simply repeats with the same
        // value and adds no drift.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        // stop() may have set the flag during the sleep; this second check avoids one more packet.
        if (senderStop_) break;
        sendDataLoop();
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec late = next;
        addRcNs(late, kSendIntervalNs);
        // For a packet due at 100 ms, being done at 115 keeps the schedule and the next is due at
        // 120. Being done at 150 is past the limit of 120, so the schedule restarts from 150 and
        // the next is due at 170.
        if (rcBefore(late, now)) next = now;
    }
}

// Compares the joystick's state with what was last reported, so each handler runs once per change
// and not on every tick.
void CrossfireClient::monitorJoystick() {
    if (joystick->isConnected()) {
        if (!joystickReported) {
            if (joystickConnectedHandler) joystickConnectedHandler(joystick->productName());
            joystickReported = true;
        }
        return;
    }
    if (joystickReported) {
        if (joystickLostHandler) joystickLostHandler();
        joystickReported = false;
    }
    // Called on every tick without a joystick, but initJoystick() itself ignores calls within 2 s
    // of the last one it accepted, so scans are rarer than ticks.
    joystick->initJoystick();
}

void CrossfireClient::onReadReady() {
    // A handler may stop the client; the loop ends with the socket.
    while (udpSocket && udpSocket->hasPendingDatagrams()) {
        // The datagram is taken off the queue before its source is checked; a rejected one left
        // there would keep this loop spinning. The address comparison lets an IPv4 address match
        // its IPv4-mapped IPv6 form.
        const QNetworkDatagram datagram = udpSocket->receiveDatagram();
        // Only the target speaks for the board: anything else on this port
        // (another local program, a spoofed reply) is dropped.
        if (datagram.senderPort() != targetPort ||
            !datagram.senderAddress().isEqual(targetAddress, QHostAddress::ConvertV4MappedToIPv4))
            continue;
        route(datagram.data());
    }
}

// Tags are tested before the size, because a tagged datagram may happen to be 20 bytes long as
// well. What matches nothing is dropped silently.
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
        // detectionState() gets the whole datagram since it skips the tag itself, unlike
        // parseDetections(), which wants only the JSON behind it.
        detectionStateHandler(detectionState(d));
        return;
    }
    if (d.size() == kPingReplySize && pingReplyHandler) pingReplyHandler(d);
}
