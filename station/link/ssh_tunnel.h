// The station's SSH tunnel: local SSH clients reach the active board's SSH
// service through channels of SSH frames on stream 4. The link owns it,
// gives it its way out (frameSender) and its board for new channels
// (targetMac), starts and stops it, and hands it every stream-4 frame.
#pragma once

#include <QByteArray>
#include <QObject>

#include <functional>

class SshTunnel : public QObject {
    Q_OBJECT

public:
    explicit SshTunnel(QObject* parent);

    // Sends one frame (without the stream byte) to a board; false when it
    // could not be handed to the overlay. Installed by the link; while it is
    // empty nothing is sent.
    std::function<bool(quint64 board, const QByteArray& frame)> frameSender;
    // The board new channels go to, 0 while none is chosen; written by the
    // link. Open channels keep the board they were opened for.
    quint64 targetMac = 0;

    // Opens the local listeners; the link calls it once the engine runs and
    // the control bridge is bound.
    void start();
    // Closes the listeners and every channel, while the engine still exists
    // so that the resets can go out.
    void stop();
    // One frame from a board, the datagram without its stream byte.
    void onFrame(quint64 from, const QByteArray& frame);
};
