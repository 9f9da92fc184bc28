// The ground station's UDP client for one board connection: the joystick's
// 16 channels to the board every 20 ms, from a thread of its own on an
// absolute schedule so that a busy GUI thread never holds a stick packet
// back, the joystick watched every 500 ms,
// and the board's replies on the same socket handed to the main window by
// kind. Its target is the local control bridge (or, in a direct LAN
// session, the board itself); replies from any other address or port are
// dropped.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <functional>
#include <thread>

#include <netinet/in.h>

#include "station/board/detection.h"

class JoystickHandler;
class QUdpSocket;

class CrossfireClient : public QObject {
    Q_OBJECT

public:
    // Towards host:port (an IP address text), reading the given joystick,
    // which it does not own. Nothing is bound or sent before start().
    CrossfireClient(const QString& host, int port, JoystickHandler* joystick, QObject* parent = nullptr);
    ~CrossfireClient() override;

    // The main window's handlers; an empty one is not called.
    std::function<void(const QString& name)> joystickConnectedHandler;
    std::function<void()> joystickLostHandler;
    std::function<void(const QByteArray& datagram)> pingReplyHandler;  // any other 20-byte datagram
    std::function<void(const QList<Detection>& boxes)> detectionsHandler;  // "DETR"
    std::function<void(const QString& state)> detectionStateHandler;      // "DETS"
    std::function<void(const QByteArray& frames)> mavlinkHandler;        // "MAVL"

    // The socket (null while stopped) and the target, on which the main
    // window also sends its ping requests.
    QUdpSocket* udpSocket = nullptr;
    QHostAddress targetAddress;
    int targetPort = 0;

    // Binds a socket on a port of the system's choice (on the loopback for a
    // loopback target) and starts the timers and the RC sender; does
    // nothing while started.
    void start();
    // Stops the timers and closes the socket; safe from within a handler.
    void stop();
    // Switches the board's own detection on or off ("DET"); nothing while
    // stopped.
    void setRemoteDetection(bool on);

    // The CRSF value of a channel value: the joystick's conversion.
    static quint16 mapToCrsfRange(short value);

    // RC channel packets handed to the socket since construction.
    quint64 rcPacketsSent() const { return rcPacketsSent_.load(); }

signals:
    // The socket is bound to this local port (before anything is sent), or
    // is about to close: the link's bridge serves the port in between.
    void socketOpened(quint16 port);
    void socketClosing(quint16 port);

public slots:
    void onReadReady();
    void monitorJoystick();
    // Sends one RC channel packet when the joystick has data; the sender
    // thread calls it every 20 ms, and it may be called from any thread.
    void sendDataLoop();

private:
    void route(const QByteArray& datagram);
    void runSender();

    JoystickHandler* joystick;
    QTimer monitorTimer;
    std::atomic<bool> started{false};
    bool joystickReported = false;
    std::atomic<quint64> rcPacketsSent_{0};
    // The RC sender: its thread, and the socket and target it sends to
    // without touching the GUI thread's QUdpSocket object.
    std::thread sender_;
    std::atomic<bool> senderStop_{false};
    std::atomic<int> sendFd_{-1};
    sockaddr_storage target_{};
    socklen_t targetLength_ = 0;
};
