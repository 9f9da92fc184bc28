// The local control bridge: a UDP socket on 127.0.0.1 served by a thread of
// its own, so that the station's clients reach the boards without waiting
// for the GUI thread. It serves only the clients the station registered
// (the RC client's socket, each settings dialog's socket), and only from
// 127.0.0.1 over the loopback interface: any other local program, or a
// frame spoofed onto the loopback from a LAN, is dropped and counted.
// A registered port follows the active board unless it is mapped to a
// board of its own; a board's control datagrams go back to the registered
// ports of that board that have spoken within the last 15 s.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

class ControlBridge {
public:
    // Carries one datagram of a client to a board; called on the bridge's
    // thread, which may then block for as long as the call takes.
    using Forward = std::function<void(quint64 board, const QByteArray& data)>;
    // Wall-clock ms since the epoch (the link's clock).
    using Clock = std::function<qint64()>;

    ControlBridge();
    ~ControlBridge();
    ControlBridge(const ControlBridge&) = delete;
    ControlBridge& operator=(const ControlBridge&) = delete;

    // Binds 127.0.0.1:port exclusively and starts the thread. False with a
    // text in error when the port cannot be taken.
    bool start(quint16 port, Forward forward, QString& error);
    // Ends the thread, closes the socket and forgets the fresh ports; the
    // registrations, the mappings and the active board stay.
    void stop();
    bool running() const { return fd_ >= 0; }

    void setClock(Clock clock);
    void setActivePeer(quint64 mac);
    // A station client that follows the active board.
    void addClient(quint16 port);
    void removeClient(quint16 port);
    // Maps a port to a board (and registers it); mac 0 removes the mapping
    // and the registration that came with it.
    void setSenderTarget(quint16 port, quint64 mac);

    // Sends a board's control datagram to its fresh registered ports and
    // drops the stale ones; on the thread that starts and stops the bridge.
    void fanOut(quint64 from, const QByteArray& payload);

    // Datagrams refused since construction (foreign address, interface or
    // port).
    quint64 refused() const { return refused_.load(); }

    // For the tests.
    QHash<quint16, qint64> portLastSeen() const;
    void notePort(quint16 port, qint64 ms);
    QHash<quint16, quint64> senderTargets() const;
    QSet<quint16> clients() const;
    // Back to the state after construction (stopped first).
    void reset();

private:
    void run();
    void serve(const QByteArray& data, quint32 senderAddress, quint16 senderPort, int interfaceIndex);
    void noteRefused(quint32 senderAddress, quint16 senderPort);

    std::thread thread_;
    int fd_ = -1;
    int wakeFd_ = -1;
    int loopbackIndex_ = 0;
    Forward forward_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mu_;
    Clock clock_;
    quint64 activePeer_ = 0;
    QSet<quint16> clients_;
    QHash<quint16, quint64> senderTargets_;
    QHash<quint16, qint64> portLastSeen_;

    std::atomic<quint64> refused_{0};
    // The refused count last written to the log, and when (monotonic ms).
    quint64 refusedLogged_ = 0;
    qint64 refusedLogMs_ = 0;
};
