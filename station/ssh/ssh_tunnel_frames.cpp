// The tunnel's data path: frames from the boards, acknowledgements both
// ways, and client bytes cut into Data frames within the board's window.
#include <QTcpSocket>

#include <algorithm>

#include "station/board/ssh_frames.h"
#include "station/ssh/ssh_tunnel.h"
#include "station/ssh/ssh_tunnel_support.h"

using tunnel_detail::sshLog;
using tunnel_detail::toQt;

namespace {

// A drained local socket is worth an Ack of its own once the window has
// grown by this much since the board last heard it; smaller steps wait
// for the next Ack that a frame of the board asks for.
constexpr quint32 kWindowStep = orvix::sshBuf / 4;

}  // namespace

quint32 SshTunnel::localWin(const Ch* ch) const {
    if (!ch->socket) return orvix::sshBuf;
    const qint64 queued = ch->socket->bytesToWrite();
    return queued >= qint64{orvix::sshBuf} ? 0 : static_cast<quint32>(qint64{orvix::sshBuf} - queued);
}

void SshTunnel::sendAck(Ch* ch) {
    ch->winSent = localWin(ch);
    sendFrame(ch, toQt(orvix::sshAckFrame(ch->id, ch->expected, ch->winSent)));
}

void SshTunnel::onDrained(Ch* ch) {
    // Without this a board that saw the window close would wait for an Ack
    // that no frame of its own asks for any more, and the channel would
    // stall for good.
    if (!ch->openOk) return;
    if (localWin(ch) >= qint64{ch->winSent} + kWindowStep) sendAck(ch);
}

void SshTunnel::handleAck(Ch* ch, quint32 ack, quint32 window) {
    if (ch->txBase < ack) {
        const quint32 upTo = std::min(ch->txNext, ack);
        for (quint64 seq = ch->txBase; seq < upTo; ++seq) {
            const auto frame = ch->txFrames.constFind(static_cast<quint32>(seq));
            if (frame == ch->txFrames.cend()) continue;
            if (frame->at(0) == static_cast<char>(orvix::sshData))
                ch->txBytes -= frame->size() - qsizetype{orvix::sshDataHeaderSize};
            ch->txFrames.erase(frame);
        }
        ch->txBase = upTo;
    }
    ch->txWin = window;
}

void SshTunnel::trySend(Ch* ch) {
    if (!ch->openOk || !ch->socket) return;
    for (;;) {
        const qint64 available = ch->socket->bytesAvailable();
        if (available <= 0) return;
        const qint64 room = orvix::sshSendRoom(ch->txWin, ch->txBytes);
        if (room <= 0) return;
        const qint64 take = std::min({available, room, qint64{orvix::sshChunk}});
        const QByteArray bytes = ch->socket->read(take);
        if (bytes.isEmpty()) return;
        const QByteArray frame = toQt(orvix::sshDataFrame(
            ch->id, ch->txNext, reinterpret_cast<const std::uint8_t*>(bytes.constData()),
            static_cast<std::size_t>(bytes.size())));
        ch->txFrames.insert(ch->txNext, frame);
        ++ch->txNext;
        ch->txBytes += bytes.size();
        ch->txLast = nowMs();
        sendFrame(ch, frame);
    }
}

void SshTunnel::answerStray(quint64 from, quint8 kind, quint32 id, qsizetype size) {
    if (!frameSender) return;
    bool reset = false;
    switch (kind) {
    case orvix::sshOpenOk: reset = size >= qsizetype{orvix::sshOpenOkSize}; break;
    case orvix::sshData:
    case orvix::sshFin: reset = size >= qsizetype{orvix::sshDataHeaderSize}; break;
    case orvix::sshAck:
    case orvix::sshRst:
    case orvix::sshPing: break;
    default: reset = true; break;  // a code no board may send
    }
    if (reset) frameSender(from, toQt(orvix::sshRstFrame(id)));
}

void SshTunnel::onFrame(quint64 from, const QByteArray& frame) {
    orvix::SshFrame f;
    const orvix::SshParse parsed = orvix::parseSshFrame(reinterpret_cast<const std::uint8_t*>(frame.constData()),
                                                        static_cast<std::size_t>(frame.size()), f);
    if (parsed == orvix::SshParse::TooShort) return;
    const qint64 now = nowMs();
    Ch* ch = find(f.id);
    if (!ch) {
        answerStray(from, f.kind, f.id, frame.size());
        return;
    }
    if (from != ch->board) return;
    // An Open is the opener's own frame: from a board it is no kind at all.
    if (parsed == orvix::SshParse::Foreign || f.kind == orvix::sshOpen) {
        sendFrame(ch, toQt(orvix::sshRstFrame(f.id)));
        return;
    }
    if (parsed == orvix::SshParse::Truncated) return;

    switch (f.kind) {
    case orvix::sshOpenOk:
        ch->lastRx = now;
        if (!ch->openOk) {
            ch->openOk = true;
            sshLog(QStringLiteral("канал %1: OpenOk, окно борта %2").arg(ch->id).arg(f.window));
            sendAck(ch);
        }
        handleAck(ch, f.number, f.window);
        trySend(ch);
        break;
    case orvix::sshData:
        ch->lastRx = now;
        if (f.number == ch->expected) {
            // A board that sends past the window it was given is refused
            // what would not fit the buffer, as if the frame were lost, so
            // that it cannot grow the tunnel's memory without bound.
            const bool deliver = !ch->finRx && ch->socket && f.payloadLength > 0;
            const bool fits = !deliver || ch->socket->bytesToWrite() + qint64(f.payloadLength) <=
                                              qint64{orvix::sshBuf};
            if (fits) {
                ++ch->expected;
                if (deliver)
                    ch->socket->write(reinterpret_cast<const char*>(f.payload), qint64(f.payloadLength));
            }
        }
        sendAck(ch);
        break;
    case orvix::sshAck:
        if (!ch->openOk) break;
        ch->lastRx = now;
        handleAck(ch, f.number, f.window);
        trySend(ch);
        break;
    case orvix::sshFin:
        ch->lastRx = now;
        if (f.number == ch->expected && !ch->finRx) {
            ch->finRx = true;
            ++ch->expected;
            sendAck(ch);
            sshLog(QStringLiteral("канал %1: борт закрыл отправку (Fin)").arg(ch->id));
            // Closes once what the socket still holds is written; its
            // disconnected signal then closes the channel.
            if (ch->socket) ch->socket->disconnectFromHost();
        } else {
            sendAck(ch);
        }
        break;
    case orvix::sshRst: closeCh(f.id, false, "Rst от борта"); break;
    case orvix::sshPing:
        ch->lastRx = now;
        sendAck(ch);
        break;
    default: break;
    }
}
