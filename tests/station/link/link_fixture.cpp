/*
 * Drives the process-wide link against a coordinator and boards that run in the test's own
 * process. SetUp points the link's state, program folder and ports at private places, and
 * startLink and reach build on these settings. A case starts the coordinator first, because both
 * the boards and the link take their network key from it. Waits on the link run the Qt event loop,
 * while waits on a board go through the board's own waitFor. TearDown resets the link before
 * stopping its peers.
 */
#include "tests/station/link/link_fixture.h"

#include <QFile>
#include <QHostAddress>
#include <QTest>

#include <cstdlib>

#include "overlay/client/machine_sources.h"
#include "station/base/app_dir.h"
#include "station/base/local_ports.h"

namespace tarvex::test {

using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& predicate, int timeoutMs) {
    return QTest::qWaitFor(predicate, timeoutMs);
}

BridgeClient::BridgeClient(Kind kind) : kind_(kind) {
    // Port 0 lets the system choose, so the number is known only after the bind; registering with
    // the link has to follow it.
    socket_.bind(QHostAddress(QHostAddress::LocalHost), 0, QAbstractSocket::DontShareAddress);
    if (kind_ == station) OrvixLink::instance()->addBridgeClient(socket_.localPort());
}

BridgeClient::~BridgeClient() {
    // The socket member is destroyed after this body, so localPort() still returns the registered
    // number here.
    if (kind_ == station) OrvixLink::instance()->removeBridgeClient(socket_.localPort());
}

void BridgeClient::send(const QByteArray& data, quint16 bridgePort) {
    socket_.writeDatagram(data, QHostAddress(QHostAddress::LocalHost), bridgePort);
}

// Drains the socket into received_ and returns the whole history, so repeated calls, as in a
// polling predicate, lose nothing.
QList<QNetworkDatagram> BridgeClient::received() {
    while (socket_.hasPendingDatagrams()) received_.append(socket_.receiveDatagram());
    return received_;
}

QList<QByteArray> BridgeClient::receivedData() {
    QList<QByteArray> out;
    for (const QNetworkDatagram& d : received()) out.append(d.data());
    return out;
}

std::vector<orvix::Bytes> LinkBoard::receivedOn(std::uint8_t stream) const {
    std::vector<orvix::Bytes> out;
    // Empty datagrams are skipped before byte 0 is read; a datagram holding just the stream byte
    // yields an empty entry.
    for (const auto& d : board->datagrams())
        if (!d.data.empty() && d.data[0] == stream) out.emplace_back(d.data.begin() + 1, d.data.end());
    return out;
}

bool LinkBoard::send(quint64 station, std::uint8_t stream, const QByteArray& payload) const {
    // Every byte starts as the stream number and the copy overwrites all but the first: a 3-byte
    // payload gives 4 bytes.
    orvix::Bytes datagram(static_cast<std::size_t>(payload.size()) + 1, stream);
    std::copy(payload.begin(), payload.end(), datagram.begin() + 1);
    return board->sendDatagram(station, datagram);
}

void LinkFixture::SetUp() {
    // A failed ASSERT here skips the test body but TearDown still runs, so TearDown must cope with
    // a half-built fixture.
    ASSERT_TRUE(home.isValid() && appDir.isValid());
    // The station's device id comes from its own state folder, as on a
    // machine without a hardware serial, so that each case has its own.
    static QTemporaryDir nowhere;
    orvix::MachineSources sources;
    sources.dmiTable = (nowhere.path() + "/no-dmi").toStdString();
    sources.machineIdFiles = {(nowhere.path() + "/no-machine-id").toStdString()};
    orvix::setMachineSourcesForTests(sources);
    setenv("XDG_DATA_HOME", home.path().toUtf8().constData(), 1);
    setApplicationDir(appDir.path());

    ASSERT_TRUE(videoSink.bind(QHostAddress(QHostAddress::LocalHost), 0, QAbstractSocket::DontShareAddress));
    // The port is only free at this moment; startLink picks another if it has been taken by the
    // time the link binds.
    bridgePort = freeUdpPort();
    LocalPorts ports;
    ports.bridge = bridgePort;
    ports.video = videoSink.localPort();
    // The sink stands for the station's video socket.
    link.setVideoReceiver(videoSink.localPort());
    // The tunnel's listeners too, never the machine's own SSH ports.
    ports.ssh = freeTcpPort();
    ports.sshFallback = freeTcpPort();
    setLocalPorts(ports);
}

void LinkFixture::TearDown() {
    Access::reset(link);
    for (auto& b : boards) b->board->stop();
    boards.clear();
    // Null when the case never started a coordinator.
    if (coordinator) coordinator->stop();
    setApplicationDir(QString());
    setLocalPorts({});
}

void LinkFixture::startCoordinator(orvix::test::CoordinatorSettings settings) {
    coordinator = std::make_unique<orvix::test::TestCoordinator>(settings);
    std::string error;
    ASSERT_TRUE(coordinator->start(error)) << error;
}

// Needs startCoordinator first, since the key is read through the coordinator pointer. The
// returned reference survives later calls: the vector holds pointers, so its growth moves no
// LinkBoard.
LinkBoard& LinkFixture::addBoard(const std::string& serial, const std::string& name, const std::string& sshTarget,
                                 const std::string& bindAddress) {
    auto b = std::make_unique<LinkBoard>();
    orvix::test::BoardSettings settings;
    settings.networkKey = coordinator->networkKey();
    settings.serial = serial;
    settings.name = name;
    settings.echo = false;
    settings.sshTarget = sshTarget;
    settings.bindAddress = bindAddress;
    b->control = std::make_unique<orvix::test::ControlService>();
    b->board = std::make_unique<orvix::test::TestBoard>(settings);
    // Attached before the start, so the service is in place when the first message arrives.
    b->control->attachTo(*b->board);
    std::string error;
    EXPECT_TRUE(b->board->start(error)) << error;
    EXPECT_TRUE(b->board->waitFor([&] { return b->board->registered(); }, 20s));
    b->id = b->board->deviceId();
    boards.push_back(std::move(b));
    return *boards.back();
}

bool LinkFixture::startLink() {
    QString error;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (link.start(QString::fromStdString(coordinator->networkKey()), error)) {
            return waitUntil([&] { return link.isConnected(); });
        }
        // Only a bridge port that could not be bound is worth another try, up to five in all;
        // other errors end the loop and are reported below.
        if (!error.startsWith(QStringLiteral("не удалось занять UDP-порт"))) break;
        bridgePort = freeUdpPort();
        LocalPorts ports = localPorts();
        ports.bridge = bridgePort;
        setLocalPorts(ports);
    }
    ADD_FAILURE() << error.toStdString();
    return false;
}

bool LinkFixture::reach(const LinkBoard& board) {
    const quint64 previous = link.activePeer();
    link.setActivePeer(board.id);
    // Counted before asking, so that an answer to an earlier request cannot pass for success by
    // itself.
    const std::size_t before = board.control->receivedWithTag("GETS").size();
    // A datagram queued before the session is up may be lost; ask again
    // until the board's answer arrives.
    bool answered = false;
    // Destroying this object on return drops the connection, whose lambda refers to locals of this
    // call.
    QObject context;
    QObject::connect(&link, &OrvixLink::controlDatagramReceived, &context,
                     [&](quint64 from, const QByteArray& data) {
                         if (from == board.id && data.startsWith("SETS")) answered = true;
                     });
    for (int round = 0; round < 10 && !answered; ++round) {
        link.sendControl("GETS");
        // Ten rounds of 20000 / 10 = 2000 ms keep the total within about kWaitMs.
        waitUntil([&] { return answered; }, kWaitMs / 10);
    }
    link.setActivePeer(previous);
    return answered && board.control->receivedWithTag("GETS").size() > before;
}

QStringList LinkFixture::logLines() const { return logLinesIn(appDir.path()); }

}  // namespace tarvex::test
