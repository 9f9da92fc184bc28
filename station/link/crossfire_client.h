// The ground station's UDP client for one board connection: the joystick's
// 16 channels to the board every 20 ms, the joystick watched every 500 ms,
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

#include "station/link/detection.h"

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

    // Binds a socket on a port of the system's choice and starts the timers;
    // does nothing while started.
    void start();
    // Stops the timers and closes the socket; safe from within a handler.
    void stop();
    // Switches the board's own detection on or off ("DET"); nothing while
    // stopped.
    void setRemoteDetection(bool on);

    // The CRSF value of a channel value: the joystick's conversion.
    static quint16 mapToCrsfRange(short value);

    // RC channel packets handed to the socket since construction.
    quint64 rcPacketsSent() const { return rcPacketsSent_; }

public slots:
    void onReadReady();
    void monitorJoystick();
    void sendDataLoop();

private:
    void route(const QByteArray& datagram);

    JoystickHandler* joystick;
    QTimer monitorTimer;
    QTimer sendTimer;
    std::atomic<bool> started{false};
    bool joystickReported = false;
    quint64 rcPacketsSent_ = 0;
};
