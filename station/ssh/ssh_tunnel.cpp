// The tunnel's life: the loopback listeners, accepting a local connection
// as a channel, closing channels, and the 100 ms pass with its timeouts,
// retransmission and keep-alive.
#include "station/ssh/ssh_tunnel.h"

#include <QDateTime>
#include <QHostAddress>
#include <QTcpSocket>

#include <algorithm>
#include <vector>

#include "station/base/local_ports.h"
#include "station/base/port_holder.h"
#include "station/board/ssh_frames.h"
#include "station/ssh/ssh_tunnel_support.h"

using tunnel_detail::sshLog;
using tunnel_detail::toQt;

namespace {

constexpr int kTickMs = 100;

}  // namespace

SshTunnel::SshTunnel(QObject* parent) : QObject(parent) {
    // Qt takes connections off the kernel's backlog into a list of its own
    // until the list is this long, also while accepting is paused: one
    // each, so that connections past the channel cap hold no descriptors.
    server4.setMaxPendingConnections(1);
    server6.setMaxPendingConnections(1);
    connect(&server4, &QTcpServer::newConnection, this, &SshTunnel::onNewConnection);
    connect(&server6, &QTcpServer::newConnection, this, &SshTunnel::onNewConnection);
    tickTimer.setInterval(kTickMs);
    connect(&tickTimer, &QTimer::timeout, this, &SshTunnel::tick);
}

SshTunnel::~SshTunnel() {
    // The sockets belong to the servers, which go after this body: they
    // must not call back into a tunnel that is half gone.
    for (auto& [id, ch] : liveChannels)
        if (ch->socket) ch->socket->disconnect(this);
    liveChannels.clear();
}

qint64 SshTunnel::nowMs() const { return clock_ ? clock_() : QDateTime::currentMSecsSinceEpoch(); }

SshTunnel::Ch* SshTunnel::find(quint32 id) const {
    const auto it = liveChannels.find(id);
    return it == liveChannels.end() ? nullptr : it->second.get();
}

void SshTunnel::sendFrame(const Ch* ch, const QByteArray& frame) {
    // A failed send is as good as a lost frame: the resend makes it good.
    if (frameSender) frameSender(ch->board, frame);
}

void SshTunnel::start() {
    if (!server4.isListening() && !server6.isListening()) {
        const LocalPorts ports = localPorts();
        int bound = 0;
        for (const quint16 port : {ports.ssh, ports.sshFallback}) {
            if (listenOn(port)) {
                bound = port;
                break;
            }
        }
        if (bound == 0)
            sshLog(QStringLiteral("не удалось занять порты %1 и %2 — SSH-туннель недоступен")
                       .arg(ports.ssh)
                       .arg(ports.sshFallback));
        setListeningPort(bound);
    }
    tickTimer.start();
}

bool SshTunnel::listenOn(quint16 port) {
    const auto holder = [port] {
        const QString who = describePortHolder(PortProtocol::tcp, port);
        return who.isEmpty() ? QString() : QStringLiteral(" (держит: %1)").arg(who);
    };
    // Loopback only: the tunnel hands out the board's SSH service without
    // asking who connects, so no other machine may reach it.
    if (!server4.listen(QHostAddress(QHostAddress::LocalHost), port)) {
        sshLog(QStringLiteral("TCP-порт %1 занят: %2%3").arg(port).arg(server4.errorString(), holder()));
        return false;
    }
    if (!server6.listen(QHostAddress(QHostAddress::LocalHostIPv6), port)) {
        const QAbstractSocket::SocketError error = server6.serverError();
        const QString text = server6.errorString();
        // A machine without IPv6 on loopback: nobody can listen on ::1, and
        // 127.0.0.1 alone serves every local client.
        if (error == QAbstractSocket::SocketAddressNotAvailableError ||
            error == QAbstractSocket::UnsupportedSocketOperationError) {
            sshLog(QStringLiteral("слушаю 127.0.0.1:%1").arg(port));
            sshLog(QStringLiteral("IPv6-слушатель ::1:%1 не поднялся: %2").arg(port).arg(text));
            return true;
        }
        // Someone else has ::1 at this port: "ssh -p PORT localhost", which
        // tries ::1 first, would reach that program instead of the board.
        sshLog(QStringLiteral("IPv6-слушатель ::1:%1 не поднялся: %2%3 — порт %1 не беру")
                   .arg(port)
                   .arg(text, holder()));
        server4.close();
        return false;
    }
    sshLog(QStringLiteral("слушаю 127.0.0.1:%1").arg(port));
    return true;
}

void SshTunnel::setListeningPort(int port) {
    if (port == listeningPort_) return;
    listeningPort_ = port;
    emit listeningChanged(port);
}

void SshTunnel::stop() {
    tickTimer.stop();
    server4.close();
    server6.close();
    acceptHeld_ = false;
    setListeningPort(-1);
    std::vector<quint32> ids;
    for (const auto& entry : liveChannels) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    for (const quint32 id : ids) closeCh(id, true, "остановка");
}

void SshTunnel::holdAccepting() {
    if (acceptHeld_) return;
    acceptHeld_ = true;
    // Paused only while listening: Qt's pause reaches into the listening
    // socket without looking.
    if (server4.isListening()) server4.pauseAccepting();
    if (server6.isListening()) server6.pauseAccepting();
    sshLog(QStringLiteral("каналов %1 — новые соединения ждут, пока не закроется какой-нибудь канал")
               .arg(orvix::sshMaxChannels));
}

void SshTunnel::resumeAccepting() {
    if (!acceptHeld_ || liveChannels.size() >= orvix::sshMaxChannels) return;
    acceptHeld_ = false;
    if (server4.isListening()) server4.resumeAccepting();
    if (server6.isListening()) server6.resumeAccepting();
    // What Qt took while paused announced itself already: it is taken on
    // the next turn of the event loop, outside the close that made room.
    QMetaObject::invokeMethod(this, &SshTunnel::onNewConnection, Qt::QueuedConnection);
}

void SshTunnel::onNewConnection() {
    for (;;) {
        if (!server4.hasPendingConnections() && !server6.hasPendingConnections()) return;
        // Taken only below the cap: taking a connection from a paused
        // server would have Qt accept again.
        if (liveChannels.size() >= orvix::sshMaxChannels) {
            holdAccepting();
            return;
        }
        QTcpSocket* socket = server4.hasPendingConnections() ? server4.nextPendingConnection()
                                                             : server6.nextPendingConnection();
        if (!socket) return;
        // A client that left while its connection waited at the cap: its
        // socket said so before anything listened to it.
        if (socket->state() != QAbstractSocket::ConnectedState) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        if (!frameSender || targetMac == 0) {
            sshLog(QStringLiteral("борт не выбран — соединение отклонено"));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto owned = std::make_unique<Ch>();
        Ch* ch = owned.get();
        ch->id = nextId;
        nextId = nextId + 1 == 0 ? 1 : nextId + 1;
        ch->board = targetMac;
        ch->socket = socket;
        const qint64 now = nowMs();
        ch->txLast = ch->lastRx = ch->lastPing = ch->openedAt = now;
        // Qt would otherwise read the client without limit; this way bytes
        // the board's window does not admit stay with the client's TCP.
        socket->setReadBufferSize(orvix::sshBuf);
        // The board's bytes arrive a frame at a time; Nagle's wait for the
        // client's ack would hold each small write back.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        const quint32 id = ch->id;
        liveChannels.emplace(id, std::move(owned));
        connect(socket, &QTcpSocket::readyRead, this, [this, id] {
            if (Ch* live = find(id)) trySend(live);
        });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, id] {
            if (Ch* live = find(id)) onDrained(live);
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, id] { closeCh(id, true, "клиент отключился"); });

        const QByteArray open = toQt(orvix::sshOpenFrame(id));
        ch->txFrames.insert(0, open);
        ch->txNext = 1;
        sendFrame(ch, open);
        sshLog(QStringLiteral("канал %1: Open → борт %2").arg(id).arg(QString::number(ch->board, 16)));
    }
}

void SshTunnel::closeCh(quint32 id, bool sendRst, const char* reason) {
    const auto it = liveChannels.find(id);
    if (it == liveChannels.end()) return;
    std::unique_ptr<Ch> ch = std::move(it->second);
    liveChannels.erase(it);
    if (sendRst) sendFrame(ch.get(), toQt(orvix::sshRstFrame(id)));
    if (ch->socket) {
        ch->socket->disconnect(this);
        ch->socket->abort();
        ch->socket->deleteLater();
    }
    sshLog(QStringLiteral("канал %1 закрыт (%2)").arg(id).arg(QString::fromUtf8(reason)));
    resumeAccepting();
}

void SshTunnel::resend(Ch* ch, qint64 now) {
    if (ch->txFrames.isEmpty() || now - ch->txLast < orvix::sshRTO.count()) return;
    // The bytes in flight never pass sshBuf (sshSendRoom), so one round
    // resends at most one window whatever the board announced.
    // Counted in 64 bits, so that a send base at the top of the range ends.
    for (quint64 seq = ch->txBase; seq < ch->txNext; ++seq) {
        const auto frame = ch->txFrames.constFind(static_cast<quint32>(seq));
        if (frame != ch->txFrames.cend()) sendFrame(ch, *frame);
    }
    ch->txLast = now;
}

void SshTunnel::tick() {
    const qint64 now = nowMs();
    std::vector<quint32> ids;
    ids.reserve(liveChannels.size());
    for (const auto& entry : liveChannels) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    for (const quint32 id : ids) {
        Ch* ch = find(id);
        if (!ch) continue;
        if (!ch->openOk) {
            if (now - ch->openedAt > orvix::sshOpenTO.count()) {
                closeCh(id, true, "нет OpenOk за 5s");
                continue;
            }
            resend(ch, now);
            continue;
        }
        if (now - ch->lastRx > orvix::sshIdle.count()) {
            closeCh(id, true, "нет входящих 30s");
            continue;
        }
        resend(ch, now);
        if (now - ch->lastPing >= orvix::sshPingI.count()) {
            ch->lastPing = now;
            sendFrame(ch, toQt(orvix::sshPingFrame(id)));
        }
    }
}
