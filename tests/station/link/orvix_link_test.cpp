// The link's core against the test coordinator and test boards with the
// real engine: registration followed by the 500 ms poll, the directory as
// boards only, start, stop and restart, and the refused starts.
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>

#include <unistd.h>

#include "overlay/protocol/ids.h"
#include "station/base/local_ports.h"
#include "tests/common/nobody_process.h"
#include "tests/station/link/link_fixture.h"

namespace tarvex::test {
namespace {

QString macText(quint64 mac) { return QString::fromStdString(orvix::formatMac(mac)); }

bool hasPrefix(const QStringList& lines, const QString& prefix) {
    for (const QString& l : lines)
        if (l.startsWith(prefix)) return true;
    return false;
}

class LinkCore : public LinkFixture {};

TEST_F(LinkCore, RegistersAndFollowsTheRegistrationState) {
    orvix::test::CoordinatorSettings settings;
    settings.heartbeatIntervalSec = 1;
    startCoordinator(settings);
    QSignalSpy status(&link, &OrvixLink::networkStatusChanged);
    ASSERT_TRUE(startLink());
    EXPECT_TRUE(link.isRunning());

    // The id is the engine's, as the coordinator admitted it.
    const quint64 own = link.ownMac();
    ASSERT_NE(own, 0u);
    EXPECT_TRUE(coordinator->client(own).has_value());
    EXPECT_EQ(link.ownMacText(), macText(own));
    ASSERT_EQ(status.count(), 1);
    EXPECT_EQ(status[0][0].toBool(), true);
    EXPECT_EQ(status[0][1].toString(), macText(own));

    const QString key = QString::fromStdString(coordinator->networkKey());
    EXPECT_TRUE(logHas(QStringLiteral("start ok: mac=%1, key len=%2").arg(macText(own)).arg(key.size())));
    EXPECT_TRUE(logHas(QStringLiteral("status: connected=1")));
    // The engine's own lines are drained into the log by the poll.
    EXPECT_TRUE(waitUntil([&] { return hasPrefix(logLines(), QStringLiteral("eng: ")); }));
    // Each line: the local time, a blank, the text, CR LF.
    QFile raw(appDir.path() + "/orvix_log.txt");
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    const QList<QByteArray> rawLines = raw.readAll().split('\n');
    ASSERT_TRUE(rawLines.back().isEmpty());
    const QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\S.*\r$"));
    for (qsizetype i = 0; i + 1 < rawLines.size(); ++i)
        EXPECT_TRUE(stamp.match(QString::fromUtf8(rawLines[i])).hasMatch()) << rawLines[i].toStdString();

    // The coordinator refuses the session: the next polls report it, and
    // again when it is admitted anew.
    coordinator->setHeartbeatStatus(1);
    ASSERT_TRUE(waitUntil([&] { return status.count() == 2; }));
    EXPECT_EQ(status[1][0].toBool(), false);
    EXPECT_EQ(status[1][1].toString(), macText(own));
    EXPECT_FALSE(link.isConnected());
    EXPECT_TRUE(link.isRunning());
    EXPECT_TRUE(logHas(QStringLiteral("status: connected=0")));
    coordinator->setHeartbeatStatus(0);
    ASSERT_TRUE(waitUntil([&] { return status.count() == 3; }));
    EXPECT_EQ(status[2][0].toBool(), true);
    EXPECT_TRUE(link.isConnected());
}

TEST_F(LinkCore, DirectoryCarriesBoardsOnlyInTheCoordinatorsOrder) {
    startCoordinator();
    ASSERT_TRUE(startLink());
    QSignalSpy devices(&link, &OrvixLink::devicesReceived);

    // Only the station itself is listed: the reply still comes, empty.
    link.requestDirectory();
    ASSERT_TRUE(waitUntil([&] { return devices.count() == 1; }));
    EXPECT_TRUE(devices[0][0].value<QList<OrvDevice>>().isEmpty());

    LinkBoard& real = addBoard("directory-board", "Ровер");
    struct Entry {
        quint64 mac;
        const char* platform;
        const char* serial;
        bool board;
    };
    const quint64 own = link.ownMac();
    const Entry entries[] = {
        {0x020000000011, "rpi", "s-11", true},    {0x020000000012, "RPI", "s-12", false},
        {0x020000000013, "rpi4", "s-13", false},  {0x020000000014, "", "s-14", true},
        {0x020000000015, "", "", false},          {0x020000000016, "linux", "s-16", false},
        {own, "rpi", "own-serial", false},        {0x020000000017, "rpi ", "s-17", false},
    };
    for (const Entry& e : entries) {
        orvix::DeviceInfo d;
        d.MAC = e.mac;
        d.Name = "Борт " + std::to_string(e.mac & 0xff);
        d.Platform = e.platform;
        d.Serial = e.serial;
        d.Online = (e.mac & 1) ? 1 : 0;
        d.LastSeen = 1700000000 + (e.mac & 0xff);
        d.BusyMAC = e.mac == 0x020000000014 ? own : 0;
        coordinator->addDevice(d);
    }

    link.requestDirectory();
    ASSERT_TRUE(waitUntil([&] { return devices.count() == 2; }));
    const QList<OrvDevice> got = devices[1][0].value<QList<OrvDevice>>();
    // The registered clients first (the station, then the board), then the
    // added entries, each in the order the coordinator sent them.
    QList<quint64> expected = {real.id};
    for (const Entry& e : entries)
        if (e.board) expected.append(e.mac);
    QList<quint64> macs;
    for (const OrvDevice& d : got) macs.append(d.mac);
    EXPECT_EQ(macs, expected);

    ASSERT_EQ(got.size(), 3);
    EXPECT_EQ(got[0].name, QStringLiteral("Ровер"));
    EXPECT_EQ(got[0].platform, QStringLiteral("rpi"));
    EXPECT_EQ(got[0].serial, QStringLiteral("directory-board"));
    EXPECT_TRUE(got[0].online);
    const OrvDevice& added = got[1];
    EXPECT_EQ(added.name, QStringLiteral("Борт 17"));
    EXPECT_EQ(added.serial, QStringLiteral("s-11"));
    EXPECT_TRUE(added.online);
    EXPECT_EQ(added.busyMac, 0u);
    EXPECT_EQ(added.lastSeen, 1700000000u + 0x11);
    EXPECT_TRUE(got[2].platform.isEmpty());
    EXPECT_FALSE(got[2].online);
    EXPECT_EQ(got[2].busyMac, own);

    EXPECT_EQ(link.deviceName(0x020000000014), QStringLiteral("Борт 20"));
    EXPECT_EQ(link.deviceName(0x020000000012), QString());
    // The last list stays known after the link stopped.
    link.stop();
    EXPECT_EQ(link.deviceName(real.id), QStringLiteral("Ровер"));
    link.requestDirectory();  // no engine: nothing happens
}

TEST_F(LinkCore, RestartKeepsTheMappingsAndStartsAFreshEngine) {
    startCoordinator();
    ASSERT_TRUE(startLink());
    LinkBoard& board = addBoard("restart-board", "Restart");
    ASSERT_TRUE(reach(board));
    link.setActivePeer(board.id);

    BridgeClient client;
    link.setSenderTarget(client.port(), board.id);
    client.send("hello", bridgePort);
    ASSERT_TRUE(waitUntil([&] { return Access::portLastSeen(link).contains(client.port()); }));
    const quint64 own = link.ownMac();
    const std::uint64_t registrations = coordinator->counts().registrations;

    QSignalSpy status(&link, &OrvixLink::networkStatusChanged);
    QString error;
    ASSERT_TRUE(link.start(QString::fromStdString(coordinator->networkKey()), error)) << error.toStdString();
    // Through Stopped: no board, no fresh ports, not registered, and no
    // signal for the loss of the old registration.
    EXPECT_EQ(link.activePeer(), 0u);
    EXPECT_TRUE(Access::portLastSeen(link).isEmpty());
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(Access::senderTargets(link).value(client.port()), board.id);
    EXPECT_EQ(status.count(), 0);
    // The new engine registers anew, with the same id from the state folder.
    ASSERT_TRUE(waitUntil([&] { return status.count() == 1; }));
    EXPECT_TRUE(status[0][0].toBool());
    EXPECT_EQ(link.ownMac(), own);
    EXPECT_GT(coordinator->counts().registrations, registrations);

    link.stop();
    EXPECT_FALSE(link.isRunning());
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(Access::senderTargets(link).value(client.port()), board.id);
    EXPECT_EQ(status.count(), 1);
    // The bridge port is free again.
    QUdpSocket probe;
    EXPECT_TRUE(probe.bind(QHostAddress(QHostAddress::LocalHost), bridgePort, QAbstractSocket::DontShareAddress));
    // The engine said goodbye.
    EXPECT_TRUE(coordinator->waitFor([&] { return !coordinator->client(own)->online; }, std::chrono::seconds(20)));
}

TEST_F(LinkCore, RefusedStartsLeaveTheLinkStopped) {
    startCoordinator();
    QString error;
    // The engine's own reason for a key it cannot use.
    EXPECT_FALSE(link.start(QStringLiteral("not a key"), error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(link.isRunning());

    // Another program holds the bridge port: the refusal names it.
    QUdpSocket holder;
    ASSERT_TRUE(holder.bind(QHostAddress(QHostAddress::LocalHost), bridgePort, QAbstractSocket::DontShareAddress));
    error.clear();
    EXPECT_FALSE(link.start(QString::fromStdString(coordinator->networkKey()), error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("не удалось занять UDP-порт %1 — его занял ").arg(bridgePort)))
        << error.toStdString();
    EXPECT_FALSE(link.isRunning());
    EXPECT_FALSE(link.isConnected());
    // A start that fails says why in the log, never that it started.
    EXPECT_TRUE(logHas(QStringLiteral("start failed: ") + error)) << logLines().join('\n').toStdString();
    EXPECT_FALSE(hasPrefix(logLines(), QStringLiteral("start ok")));

    // Once the port is free a later start takes it.
    holder.close();
    ASSERT_TRUE(link.start(QString::fromStdString(coordinator->networkKey()), error)) << error.toStdString();
    EXPECT_TRUE(link.isRunning());
    EXPECT_TRUE(waitUntil([&] { return link.isConnected(); }));
}

// Another user of the machine took the bridge port before the station: the
// refusal, to the operator and in the log, names that user, and the next
// start after the holder has gone takes the port and connects.
TEST_F(LinkCore, ABridgePortHeldByAnotherUserIsNamedAndTakenOnceFree) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold the port as another user";
    startCoordinator();
    const QString key = QString::fromStdString(coordinator->networkKey());
    QString error;
    {
        const orvix::testing::NobodyProcess holder(
            QStringLiteral("import socket, sys\n"
                           "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                           "s.bind(('127.0.0.1', int(sys.argv[1])))\n"),
            {QString::number(bridgePort)});
        ASSERT_TRUE(holder.holding()) << holder.error();
        EXPECT_FALSE(link.start(key, error));
        EXPECT_FALSE(link.isRunning());
        const QString refused = QStringLiteral("не удалось занять UDP-порт %1 — его занял пользователь nobody (uid 65534), "
                                               "программа python3 (pid ")
                                    .arg(bridgePort);
        EXPECT_TRUE(error.startsWith(refused)) << error.toStdString();
        const QStringList logged = logLines().filter(QStringLiteral("start failed: ") + refused);
        EXPECT_EQ(logged.size(), 1) << logLines().join('\n').toStdString();
    }
    ASSERT_TRUE(link.start(key, error)) << error.toStdString();
    EXPECT_TRUE(waitUntil([&] { return link.isConnected(); }));
    EXPECT_TRUE(hasPrefix(logLines(), QStringLiteral("start ok: ")));
}

}  // namespace
}  // namespace tarvex::test
