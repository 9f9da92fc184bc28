// The station's SSH tunnel: local SSH clients reach the active board's SSH
// service through channels of SSH frames on stream 4. The link owns it,
// gives it its way out (frameSender) and its board for new channels
// (targetMac), starts and stops it, and hands it every stream-4 frame.
// It listens on 127.0.0.1 and ::1 only, both at the SSH port or else both
// at the fallback port, keeps at most sshMaxChannels channels, admitted by
// their client's user (ssh_admission.h), and writes "ssh: " lines into the
// link's log. Everything runs on the GUI thread.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QTcpServer>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "station/board/ssh_admission.h"

class QTcpSocket;

class SshTunnel : public QObject {
    Q_OBJECT

public:
    explicit SshTunnel(QObject* parent);
    // Drops every channel without sending anything: the link's engine is
    // gone by then.
    ~SshTunnel() override;

    // Sends one frame (without the stream byte) to a board; false when it
    // could not be handed to the overlay. Installed by the link; while it is
    // empty nothing is sent.
    std::function<bool(quint64 board, const QByteArray& frame)> frameSender;
    // The board new channels go to, 0 while none is chosen; written by the
    // link. Open channels keep the board they were opened for.
    quint64 targetMac = 0;

    // Opens the local listeners (when none listens yet) and starts the
    // 100 ms pass; the link calls it once the engine runs and the control
    // bridge is bound.
    void start();
    // Stops the pass, closes the listeners and every channel with a reset,
    // while the engine still exists so that the resets can go out.
    void stop();
    // One frame from a board, the datagram without its stream byte.
    void onFrame(quint64 from, const QByteArray& frame);
    // The port the tunnel listens on: -1 before start and after stop, 0
    // when neither the SSH port nor the fallback could be had.
    int listeningPort() const { return listeningPort_; }

signals:
    // listeningPort changed. The operator must see it: when another
    // program (of any user) holds the ports, local ssh clients reach that
    // program instead of the board.
    void listeningChanged(int port);

private slots:
    // Takes every pending connection at once and admits it (a channel),
    // holds it (the own user's, at a cap the own user fills) or refuses it.
    void onNewConnection();
    // Timeouts, retransmission and keep-alive of every channel.
    void tick();

private:
    // One channel: one accepted local connection carried to one board.
    struct Ch {
        quint32 id = 0;
        quint64 board = 0;
        QTcpSocket* socket = nullptr;
        quint32 txBase = 0;
        quint32 txNext = 0;
        QHash<quint32, QByteArray> txFrames;
        // Counted in 64 bits, so that room and window stay exact whatever
        // window a board announces.
        qint64 txBytes = 0;
        quint32 txWin = 0;
        bool openOk = false;
        bool finRx = false;
        qint64 txLast = 0;
        qint64 lastRx = 0;
        qint64 lastPing = 0;
        qint64 openedAt = 0;
        quint32 expected = 0;
        // The window the board heard last from us, so that a drained local
        // socket tells the board once the window has grown.
        quint32 winSent = 0;
        // The client's user (none: not found) and whether it has sent a byte.
        std::optional<quint32> uid;
        bool clientSpoke = false;
    };

    // Listens on both loopback addresses at the port; false, with neither
    // listening, when either is taken.
    bool listenOn(quint16 port);
    // One accepted connection of the client's user `uid`: a channel, held
    // in `waiting_`, or refused.
    void admit(QTcpSocket* socket, std::optional<quint32> uid);
    // Opens the channel of an admitted connection.
    void openCh(QTcpSocket* socket, std::optional<quint32> uid);
    // Admits the held connections while there is room; after a close.
    void admitWaiting();
    // The live channels in the order they were opened.
    std::vector<orvix::SshSeat> seats() const;
    void closeCh(quint32 id, bool sendRst, const char* reason);
    void trySend(Ch* ch);
    void handleAck(Ch* ch, quint32 ack, quint32 window);
    void sendAck(Ch* ch);
    // The free part of the buffer after what the local socket still has to
    // write.
    quint32 localWin(const Ch* ch) const;
    void sendFrame(const Ch* ch, const QByteArray& frame);
    // Sends every unacknowledged frame again, in seq order.
    void resend(Ch* ch, qint64 now);
    // The local client took bytes: an Ack when the window has grown enough
    // for the board to go on.
    void onDrained(Ch* ch);
    // The live channel with this id, or null.
    Ch* find(quint32 id) const;
    // Answers a frame for an id that names no live channel.
    void answerStray(quint64 from, quint8 kind, quint32 id, qsizetype size);
    // Wall-clock ms since the epoch; tests replace the clock.
    qint64 nowMs() const;
    void setListeningPort(int port);

    // The station's tests move the clock, run the pass and read channels.
    friend struct SshTunnelTestAccess;

    quint32 nextId = 1;
    std::unordered_map<quint32, std::unique_ptr<Ch>> liveChannels;
    QTcpServer server4;
    QTcpServer server6;
    QTimer tickTimer;
    std::function<qint64()> clock_;
    int listeningPort_ = -1;
    // The own user's connections that came at a cap its own channels fill,
    // oldest first; each becomes a channel when one closes.
    std::deque<QTcpSocket*> waiting_;
    // The waiting line was logged and no channel has closed since.
    bool waitLogged_ = false;
    quint32 ownUid_ = 0;
    orvix::SshRefusalLog refusals_;
};
