// The tests' reach into the link: its clock, the calls the 500 ms poll and
// the engine's callbacks make, and the state behind its decisions. Only the
// station's tests include this.
#pragma once

#include <QByteArray>
#include <QHash>

#include <functional>

#include "station/link/orvix_link.h"

struct OrvixLinkTestAccess {
    // Replaces the wall clock; an empty function restores it.
    static void setClock(OrvixLink& link, std::function<qint64()> clock) {
        link.bridge_.setClock(clock);
        link.clock_ = std::move(clock);
    }
    // What the engine's datagram callback hands the GUI thread.
    static void deliver(OrvixLink& link, quint64 from, const QByteArray& datagram) {
        link.handleEngineDatagram(from, datagram);
    }
    static void bcrTick(OrvixLink& link, qint64 nowMs) { link.bcrTick(nowMs); }
    // The link's SSH tunnel.
    static SshTunnel& tunnel(OrvixLink& link) { return *link.tunnel_; }
    // Where the video forward's socket is bound.
    static QHostAddress videoSocketAddress(OrvixLink& link) { return link.videoSocket_.localAddress(); }
    // The registration as the last poll saw it.
    static void setConnected(OrvixLink& link, bool connected) { link.connected_ = connected; }

    // A bridge port heard from at ms, as the bridge's reading notes it.
    static void notePort(OrvixLink& link, quint16 port, qint64 ms) { link.bridge_.notePort(port, ms); }

    // The bridge's socket on an ephemeral 127.0.0.1 port without a link
    // started: its fan-out sends from it; what it takes goes nowhere.
    static bool startBridge(OrvixLink& link) {
        QString error;
        return link.bridge_.start(0, [](quint64, const QByteArray&) {}, error);
    }

    static void stopBridge(OrvixLink& link) { link.bridge_.stop(); }

    static QHash<quint16, qint64> portLastSeen(const OrvixLink& link) { return link.bridge_.portLastSeen(); }
    static QHash<quint16, quint64> senderTargets(const OrvixLink& link) { return link.bridge_.senderTargets(); }
    static QSet<quint16> bridgeClients(const OrvixLink& link) { return link.bridge_.clients(); }
    // Datagrams the bridge refused since the link was made.
    static quint64 bridgeRefused(const OrvixLink& link) { return link.bridge_.refused(); }

    struct Video {
        qint64 bytes, packets, lost;
        int expectedSeq;
        qint64 resyncMs, lastRtpMs;
    };
    static Video video(const OrvixLink& link) {
        return {link.rtpBytes_,       link.rtpPackets_,  link.rtpLost_,
                link.rtpExpectedSeq_, link.rtpResyncMs_, link.lastRtpMs_};
    }

    struct Hint {
        int current;
        qint64 lastHintMs, lastRaiseMs, lastLossMs;
        int lossyWindows;
        int maxBitrate;
        qint64 windowStart;
    };
    static Hint hint(const OrvixLink& link) {
        return {link.currentHint_, link.lastHintMs_,   link.lastRaiseMs_,   link.lastLossMs_,
                link.lossyWindows_, link.maxBitrate_, link.bcrWindowStart_};
    }
    static void setHint(OrvixLink& link, int current, qint64 lastHintMs, qint64 lastRaiseMs, qint64 lastLossMs) {
        link.currentHint_ = current;
        link.lastHintMs_ = lastHintMs;
        link.lastRaiseMs_ = lastRaiseMs;
        link.lastLossMs_ = lastLossMs;
    }
    static void setMaxBitrate(OrvixLink& link, int kbps) { link.maxBitrate_ = kbps; }

    // Stops the link and puts every member back to its value after
    // construction, so that the cases of one program do not see each other.
    static void reset(OrvixLink& link) {
        link.stop();
        link.clock_ = nullptr;
        link.rtpBytes_ = link.rtpPackets_ = link.rtpLost_ = 0;
        link.rtpExpectedSeq_ = -1;
        link.rtpJumpNextSeq_ = -1;
        link.bcrWindowStart_ = link.lastLossMs_ = link.rtpResyncMs_ = link.lastRtpMs_ = 0;
        link.lastRaiseMs_ = link.lastHintMs_ = 0;
        link.lossyWindows_ = 0;
        link.currentHint_ = -1;
        link.maxBitrate_ = 1100;
        link.videoReceiverPort_ = 0;
        link.bridge_.reset();
        link.devices_.clear();
        link.ownMac_ = 0;
        link.ownMacText_.clear();
    }
};
