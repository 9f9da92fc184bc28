// The tests' reach into the SSH tunnel: its clock, its 100 ms pass, its
// listeners and what it keeps of each channel. Only the station's tests
// include this.
#pragma once

#include <QTcpSocket>

#include <functional>

#include "station/ssh/ssh_tunnel.h"

struct SshTunnelTestAccess {
    // Replaces the wall clock; an empty function restores it.
    static void setClock(SshTunnel& t, std::function<qint64()> clock) { t.clock_ = std::move(clock); }
    // Runs the pass now; holding the timer leaves every pass to the test.
    static void tick(SshTunnel& t) { t.tick(); }
    static void holdTimer(SshTunnel& t) { t.tickTimer.stop(); }
    static bool timerRunning(const SshTunnel& t) { return t.tickTimer.isActive(); }

    // The listening port of each listener, 0 when it does not listen.
    static quint16 port4(const SshTunnel& t) { return t.server4.isListening() ? t.server4.serverPort() : 0; }
    static quint16 port6(const SshTunnel& t) { return t.server6.isListening() ? t.server6.serverPort() : 0; }

    static std::size_t channels(const SshTunnel& t) { return t.liveChannels.size(); }
    // The id the next accepted connection gets.
    static quint32 nextId(const SshTunnel& t) { return t.nextId; }
    static bool live(const SshTunnel& t, quint32 id) { return t.find(id) != nullptr; }

    struct Channel {
        quint64 board;
        quint32 txBase, txNext;
        int unacked;
        qint64 txBytes;
        quint32 txWin;
        bool openOk, finRx;
        quint32 expected;
        qint64 lastRx;
        // Bytes the tunnel still has to write to the local client.
        qint64 toClient;
    };
    // What the tunnel keeps of a live channel; call only for a live id.
    static Channel channel(const SshTunnel& t, quint32 id) {
        const SshTunnel::Ch* ch = t.find(id);
        return {ch->board,  ch->txBase, ch->txNext,   static_cast<int>(ch->txFrames.size()),
                ch->txBytes, ch->txWin, ch->openOk,   ch->finRx,
                ch->expected, ch->lastRx, ch->socket ? ch->socket->bytesToWrite() : 0};
    }
    // The tunnel's end of a channel's local connection.
    static QTcpSocket* socket(const SshTunnel& t, quint32 id) { return t.find(id)->socket; }
};
