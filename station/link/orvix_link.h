// The ground station's link to the boards: the one owner of the overlay
// engine. It joins the network with the stored key, keeps the boards of
// the coordinator's directory, remembers the board the operator chose (the
// active board), polls the engine every 500 ms and carries every
// application datagram. Each datagram starts with one stream byte:
// 1 control (bridged to local UDP clients on 127.0.0.1, port 8080), 2 video
// (RTP, forwarded to the video widget's socket on 127.0.0.1, port 5700,
// while the widget holds it), 3 telemetry (signalled), 4 SSH
// (the tunnel). The engine's callbacks reach the GUI thread only as queued
// calls carrying copies; the bridge reads its socket on a thread of its own
// and hands its clients' datagrams straight to the engine; everything else
// runs on the GUI thread.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUdpSocket>

#include <atomic>
#include <functional>
#include <memory>

#include "station/link/control_bridge.h"
#include "station/board/orv_device.h"

namespace orvix {
class Engine;
}
class SshTunnel;

// The first byte of every application datagram between station and board.
enum class DatagramStream : quint8 {
    controlStream = 1,
    videoStream = 2,
    telemetryStream = 3,
    sshStream = 4,
};

class OrvixLink : public QObject {
    Q_OBJECT

public:
    // The process-wide link, made on the first call and destroyed with the
    // application object (without one, its engine is stopped at exit).
    static OrvixLink* instance();

    // Leaves a running network, then joins it with the key: a new engine,
    // the bridge bound, the 500 ms poll and the SSH listeners started. False
    // with a text in error when the engine refuses to start or the bridge
    // port is taken; the link is stopped then and emits startFailed.
    bool start(const QString& key, QString& error);
    // Closes the SSH channels and the bridge, stops and releases the engine
    // and forgets the active board, the fresh bridge ports and the
    // registration; the device list and the port mappings stay. A running
    // link first emits stopping.
    void stop();
    // An engine exists.
    bool isRunning() const;
    // An engine exists and is registered with the coordinator.
    bool isConnected() const;
    // The name of the board with this id in the last directory, else empty.
    QString deviceName(quint64 mac) const;

    quint64 activePeer() const { return activePeer_; }
    // The port the SSH tunnel listens on: -1 while it is not started, 0
    // when it found no free port.
    int sshPort() const;
    // The port on 127.0.0.1 that the board's video is forwarded from: the
    // one sender the video pipeline takes in an overlay session. 0 when
    // the socket could not be bound.
    quint16 videoForwardPort();
    quint64 ownMac() const { return ownMac_.load(); }
    QString ownMacText() const { return ownMacText_; }

    // The stored network key (migrating the plain setting of earlier
    // versions into the blob), or an empty text.
    static QString loadKey();
    // Stores the key in the blob and, once it reads back, forgets the pinned
    // coordinator keys. False with a text in error (when given) when the
    // blob could not be written; nothing else is changed then.
    static bool saveKey(const QString& key, QString* error = nullptr);
    // The same without forgetting the pins: for a key whose link has
    // already started and pinned its coordinator.
    static bool storeKey(const QString& key, QString* error = nullptr);
    // Forgets the pinned coordinator keys, so that the coordinator of the
    // next start is trusted and pinned afresh.
    static void forgetCoordinatorPins();
    // The trimmed text is a well-formed network key.
    static bool keyIsValid(const QString& key);

public slots:
    // Asks the coordinator for the directory; it arrives as devicesReceived.
    // Nothing while stopped.
    void requestDirectory();
    // A link that does not run starts again with the stored key: a start
    // refused because another program held the bridge port takes the port
    // once it is free. Nothing while it runs or without a stored key that
    // parses; a refused start emits startFailed again.
    void retryStart();
    // Makes the board active (0: none) for video, telemetry, the bridge's
    // unmapped ports and new SSH channels, and restarts the video statistics.
    void setActivePeer(quint64 mac);
    // Sends a control message to the active board; nothing without an
    // engine or an active board.
    void sendControl(const QByteArray& message);
    // Routes the bridge datagrams of a local UDP port to the board, and that
    // board's control datagrams back to the port; mac 0 removes the entry.
    // Only the station's own code maps a port: a mapped port is one of its
    // clients and served as long as the mapping stands.
    void setSenderTarget(quint16 port, quint64 mac);
    // The station's own video socket on 127.0.0.1 at the port, which the
    // video widget holds (its heldPortChanged); 0: none, and the video is
    // forwarded nowhere, since whoever holds the port then would get it.
    void setVideoReceiver(quint16 port);
    // The bridge serves only the station's own clients: a socket of the
    // station that talks to the active board registers its local port once
    // bound and removes it before it closes. Datagrams from any other port
    // are refused.
    void addBridgeClient(quint16 port);
    void removeBridgeClient(quint16 port);

signals:
    // The running link is about to leave the network (a restart with a new
    // key): the last moment to send to the active board. Emitted by stop,
    // synchronously, before anything is torn down.
    void stopping();
    // A start was refused; error says why (the holder of a taken port).
    void startFailed(QString error);
    // The registration with the coordinator changed; mac is ownMacText.
    void networkStatusChanged(bool connected, QString mac);
    // One directory reply, boards only, in the coordinator's order.
    void devicesReceived(QList<OrvDevice> devices);
    // A control message (without the stream byte) from any board.
    void controlDatagramReceived(quint64 fromMac, QByteArray data);
    // Telemetry bytes (without the stream byte) from the active board.
    void telemetryReceived(QByteArray frame);
    // sshPort changed.
    void sshPortChanged(int port);

private slots:
    void pollStatus();

private:
    OrvixLink();
    ~OrvixLink() override;
    static void destroyInstance();

    // Dispatch by stream byte, on the GUI thread (orvix_link_streams.cpp).
    bool sendOnStream(quint64 board, DatagramStream stream, const QByteArray& payload);
    void handleEngineDatagram(quint64 from, const QByteArray& data);
    void handleControl(quint64 from, const QByteArray& payload);
    void handleVideo(quint64 from, const QByteArray& payload);
    // The loss statistics' view of one counted RTP packet.
    void countRtp(qint64 nowMs, int seq);
    void restartRtpTracking(qint64 nowMs, int seq);
    bool bindVideoSocket();
    // The bitrate hint's decision, every poll (orvix_link_bcr.cpp).
    void bcrTick(qint64 nowMs);
    void sendHint(qint64 nowMs, int hint, double loss);
    // Wall-clock ms since the epoch; tests replace the clock.
    qint64 nowMs() const;
    void onDirectory(QList<OrvDevice> devices);

    // The station's tests set the clock and read the decisions' state.
    friend struct OrvixLinkTestAccess;

    std::unique_ptr<orvix::Engine> engine_;
    SshTunnel* tunnel_ = nullptr;
    ControlBridge bridge_;
    QUdpSocket videoSocket_;
    // Where the video goes (setVideoReceiver); 0 nowhere.
    quint16 videoReceiverPort_ = 0;
    QTimer statusTimer_;
    qint64 rtpBytes_ = 0;
    qint64 rtpPackets_ = 0;
    qint64 rtpLost_ = 0;
    int rtpExpectedSeq_ = -1;
    // The number after a packet that jumped far from the sequence: when the
    // next packet carries it, the sender restarted its numbering there.
    int rtpJumpNextSeq_ = -1;
    qint64 bcrWindowStart_ = 0;
    qint64 lastLossMs_ = 0;
    int lossyWindows_ = 0;
    qint64 rtpResyncMs_ = 0;
    qint64 lastRtpMs_ = 0;
    qint64 lastRaiseMs_ = 0;
    int currentHint_ = -1;
    qint64 lastHintMs_ = 0;
    int maxBitrate_ = 1100;
    QList<OrvDevice> devices_;
    quint64 activePeer_ = 0;
    // Read by the directory filter on the engine thread.
    std::atomic<quint64> ownMac_{0};
    bool connected_ = false;
    QString ownMacText_;
    std::function<qint64()> clock_;
};
