// The tunnel's life: the loopback listeners, accepting a local connection
// as a channel, closing channels, and the 100 ms pass with its timeouts,
// retransmission and keep-alive.
#include "station/ssh/ssh_tunnel.h"

#include <QDateTime>
#include <QHostAddress>
#include <QTcpSocket>

#include <unistd.h>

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

SshTunnel::SshTunnel(QObject* parent) : QObject(parent), ownUid_(::geteuid()) {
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
    for (QTcpSocket* socket : waiting_) socket->disconnect(this);
    waiting_.clear();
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
    setListeningPort(-1);
    for (QTcpSocket* socket : waiting_) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    waiting_.clear();
    waitLogged_ = false;
    std::vector<quint32> ids;
    for (const auto& entry : liveChannels) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    for (const quint32 id : ids) closeCh(id, true, "остановка");
}

std::vector<orvix::SshSeat> SshTunnel::seats() const {
    std::vector<orvix::SshSeat> out;
    out.reserve(liveChannels.size());
    for (const auto& [id, ch] : liveChannels) out.push_back({id, ch->uid, ch->clientSpoke});
    // Ids count up as channels open; after a wrap of the id space the
    // order is off for one round, which only changes whose channel yields.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return out;
}

void SshTunnel::onNewConnection() {
    // Every connection is taken off the backlog at once, so that no other
    // user's waiting connections stand before the operator's.
    for (QTcpServer* server : {&server4, &server6}) {
        while (server->hasPendingConnections()) {
            QTcpSocket* socket = server->nextPendingConnection();
            if (!socket) break;
            // A client that left before it was taken.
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
            admit(socket, orvix::loopbackClientUid(int(socket->socketDescriptor())));
        }
    }
}

void SshTunnel::admit(QTcpSocket* socket, std::optional<quint32> uid) {
    for (;;) {
        const std::vector<orvix::SshSeat> live = seats();
        const orvix::SshAdmission verdict = orvix::sshAdmit(live, uid, ownUid_, waiting_.size());
        switch (verdict.verdict) {
        case orvix::SshAdmission::Verdict::admit:
            if (verdict.evict != 0) {
                const Ch* other = find(verdict.evict);
                sshLog(QStringLiteral("каналов %1 — канал %2 (%3) уступает место соединению пользователя станции")
                           .arg(orvix::sshMaxChannels)
                           .arg(verdict.evict)
                           .arg(QString::fromStdString(orvix::sshUserText(other ? other->uid : std::nullopt))));
                closeCh(verdict.evict, true, "уступил место пользователю станции");
                continue;
            }
            openCh(socket, uid);
            return;
        case orvix::SshAdmission::Verdict::wait:
            if (!waitLogged_) {
                waitLogged_ = true;
                sshLog(QStringLiteral("каналов %1 — новые соединения ждут, пока не закроется какой-нибудь канал")
                           .arg(orvix::sshMaxChannels));
            }
            // Bounded like a channel's: the client's TCP holds the rest.
            socket->setReadBufferSize(orvix::sshBuf);
            waiting_.push_back(socket);
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                const auto it = std::find(waiting_.begin(), waiting_.end(), socket);
                if (it == waiting_.end()) return;
                waiting_.erase(it);
                socket->disconnect(this);
                socket->deleteLater();
            });
            return;
        case orvix::SshAdmission::Verdict::refuse:
            if (const auto line = refusals_.line(nowMs(), uid, verdict.reason, live))
                sshLog(QString::fromStdString(*line));
            socket->abort();
            socket->deleteLater();
            return;
        }
    }
}

void SshTunnel::admitWaiting() {
    while (!waiting_.empty() && liveChannels.size() < orvix::sshMaxChannels) {
        QTcpSocket* socket = waiting_.front();
        waiting_.pop_front();
        socket->disconnect(this);
        if (socket->state() != QAbstractSocket::ConnectedState || !frameSender || targetMac == 0) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        openCh(socket, ownUid_);
    }
}

void SshTunnel::openCh(QTcpSocket* socket, std::optional<quint32> uid) {
    auto owned = std::make_unique<Ch>();
    Ch* ch = owned.get();
    ch->id = nextId;
    nextId = nextId + 1 == 0 ? 1 : nextId + 1;
    ch->board = targetMac;
    ch->socket = socket;
    ch->uid = uid;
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
        Ch* live = find(id);
        if (!live) return;
        live->clientSpoke = true;
        trySend(live);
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
    waitLogged_ = false;
    // Outside the close: the close may come from a socket's own signal.
    if (!waiting_.empty()) QMetaObject::invokeMethod(this, &SshTunnel::admitWaiting, Qt::QueuedConnection);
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
        if (!ch->openOk && now - ch->openedAt > orvix::sshOpenTO.count()) {
            closeCh(id, true, "нет OpenOk за 5s");
            continue;
        }
        // Bytes Qt holds unread count too: they may have come before the
        // channel listened for them.
        if (!ch->clientSpoke && ch->socket && ch->socket->bytesAvailable() > 0) ch->clientSpoke = true;
        if (!ch->clientSpoke && now - ch->openedAt > orvix::sshClientSilence.count()) {
            closeCh(id, true, "клиент молчит 5s");
            continue;
        }
        if (!ch->openOk) {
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
