// The link against the test coordinator and test boards on loopback, with
// the real engine: a private state directory (XDG_DATA_HOME), program
// folder and bridge and video ports per case, boards that answer control
// messages, and local UDP clients of the bridge. Every wait is on an event
// with a deadline; the link is put back as constructed after each case, so
// a program's cases also run one after another in one process.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>
#include <QNetworkDatagram>
#include <QString>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "station/link/orvix_link.h"
#include "tests/peers/board/control_service.h"
#include "tests/peers/board/test_board.h"
#include "tests/peers/coordinator/test_coordinator.h"
#include "tests/station/link/link_test_access.h"
#include "tests/station/base/station_test_support.h"

namespace tarvex::test {

using Access = OrvixLinkTestAccess;

// Long enough for registration and a punch on a loaded machine.
inline constexpr int kWaitMs = 20000;

// Waits, handling the GUI thread's events, until the predicate holds.
bool waitUntil(const std::function<bool()>& predicate, int timeoutMs = kWaitMs);

// A local program talking to boards through the bridge: its own UDP
// socket on 127.0.0.1 at a port of the system's choice. A station client
// registers its port with the link for its lifetime, as the station's own
// sockets do; a foreign one is any other program of the machine.
class BridgeClient {
public:
    enum Kind { station, foreign };
    explicit BridgeClient(Kind kind = station);
    ~BridgeClient();
    BridgeClient(const BridgeClient&) = delete;
    BridgeClient& operator=(const BridgeClient&) = delete;
    quint16 port() const { return socket_.localPort(); }
    // Sends to the bridge at the given port.
    void send(const QByteArray& data, quint16 bridgePort);
    // Every datagram received so far, oldest first.
    QList<QNetworkDatagram> received();
    QList<QByteArray> receivedData();

private:
    QUdpSocket socket_;
    QList<QNetworkDatagram> received_;
    Kind kind_;
};

// A board with its control service.
struct LinkBoard {
    std::unique_ptr<orvix::test::ControlService> control;
    std::unique_ptr<orvix::test::TestBoard> board;
    quint64 id = 0;
    // Datagrams it received on one stream, without the stream byte.
    std::vector<orvix::Bytes> receivedOn(std::uint8_t stream) const;
    // Sends a datagram (stream byte first) to the station.
    bool send(quint64 station, std::uint8_t stream, const QByteArray& payload) const;
};

class LinkFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void startCoordinator(orvix::test::CoordinatorSettings settings = {});
    // A registered board that answers control messages and, with an SSH
    // target ("host:port"), joins SSH channels to it; bound to the IPv4
    // address given (empty: a free 127.A.B.C), where a restart binds again.
    LinkBoard& addBoard(const std::string& serial, const std::string& name, const std::string& sshTarget = {},
                        const std::string& bindAddress = {});
    // Starts the link with the coordinator's key (another bridge port when
    // the chosen one was taken meanwhile) and waits for its registration.
    bool startLink();
    // Makes the board active and brings its session up both ways (its
    // answer to "GETS" arrives), then restores the previous active board.
    bool reach(const LinkBoard& board);

    // The lines of orvix_log.txt, without their time stamps.
    QStringList logLines() const;
    bool logHas(const QString& line) const { return logLines().contains(line); }

    OrvixLink& link = *OrvixLink::instance();
    QTemporaryDir home;
    QTemporaryDir appDir;
    // Where the video forward goes.
    QUdpSocket videoSink;
    quint16 bridgePort = 0;
    qint64 clockMs = 0;
    std::unique_ptr<orvix::test::TestCoordinator> coordinator;
    std::vector<std::unique_ptr<LinkBoard>> boards;
};

}  // namespace tarvex::test
