// Who the control bridge serves, tried the way another program of the
// machine would try it during a session with a board: an unprivileged
// process and a second socket of this process send a settings request, a
// reboot, full-throttle RC packets and a ping to the bridge, and a socket
// on 127.0.0.9 sends from the port of a station client. None of it may
// reach the board and none of them may hear the board, while the RC
// client and a mapped client (as the settings dialog is) go on working.
#include <QNetworkDatagram>
#include <QProcess>
#include <QSignalSpy>
#include <QUdpSocket>

#include <unistd.h>

#include "tests/common/environment.h"
#include "tests/overlay/client/netns_scope.h"
#include "tests/station/link/link_fixture.h"
#include "tests/station/input/rc_rig.h"

namespace tarvex::test {
namespace {

using ::orvix::testing::addNamespace;

// Sixteen channels at 1811 (full throttle), little-endian, as the packet
// format lays them out.
QByteArray fullThrottle() { return QByteArray::fromHex("1307").repeated(16); }

// A ping request: send time 1 (8 bytes LE), then the sequence (4 bytes LE).
QByteArray pingBytes(quint8 seq) {
    QByteArray b(12, '\0');
    b[0] = 1;
    b[8] = static_cast<char>(seq);
    return b;
}

class BridgeClients : public LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        if (HasFatalFailure()) return;
        startCoordinator();
        ASSERT_TRUE(startLink());
        board = &addBoard("bridge-clients-board", "Clients");
        answerPings(*board->control);
        ASSERT_TRUE(reach(*board));
        link.setActivePeer(board->id);
        station = link.ownMac();
    }

    // Messages from the station the board received that equal the bytes.
    std::size_t boardGot(const QByteArray& bytes) const {
        const orvix::Bytes want(bytes.begin(), bytes.end());
        std::size_t n = 0;
        for (const auto& m : board->control->received())
            if (m.from == station && m.bytes == want) ++n;
        return n;
    }

    LinkBoard* board = nullptr;
    quint64 station = 0;
};

// This environment without the sanitizer's suppression file: "nobody" may
// not read the checkout (a home folder of mode 0700), and the sanitizer
// would end the intruder on it, a plain socket program that needs none.
QProcessEnvironment withoutSuppressionFiles() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (env.contains(QStringLiteral("TSAN_OPTIONS"))) {
        QStringList options = env.value(QStringLiteral("TSAN_OPTIONS")).split(QLatin1Char(':'));
        options.removeIf([](const QString& o) { return o.startsWith(QLatin1String("suppressions=")); });
        env.insert(QStringLiteral("TSAN_OPTIONS"), options.join(QLatin1Char(':')));
    }
    return env;
}

TEST_F(BridgeClients, OnlyTheStationsOwnClientsReachTheBoardAndHearIt) {
    if (geteuid() != 0) ORVIX_SKIP_OR_FAIL("the intruder runs as nobody: needs root");
    RcRig rig(bridgePort);
    ASSERT_TRUE(rig.start());
    rig.move(700);
    ASSERT_TRUE(waitUntil([&] { return !rcChannel0(*board->control).empty(); }));
    // A client mapped to the board, as the settings dialog's socket is.
    BridgeClient dialog(BridgeClient::foreign);
    link.setSenderTarget(dialog.port(), board->id);
    const quint64 refusedBefore = Access::bridgeRefused(link);

    QProcess intruder;
    intruder.setProcessEnvironment(withoutSuppressionFiles());
    intruder.start(QStringLiteral("setpriv"), {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                               QStringLiteral(BRIDGE_INTRUDER), QString::number(bridgePort)});
    ASSERT_TRUE(intruder.waitForStarted(kWaitMs));
    ASSERT_TRUE(waitUntil([&] { return intruder.canReadLine(); })) << intruder.readAllStandardError().toStdString();
    const QByteArray sentLine = intruder.readLine().trimmed();
    ASSERT_TRUE(sentLine.startsWith("sent ")) << sentLine.toStdString();

    BridgeClient foreign(BridgeClient::foreign);
    for (const QByteArray& m : {QByteArray("GETS"), QByteArray("REBT"), fullThrottle(), pingBytes(0xA6)})
        foreign.send(m, bridgePort);
    // From the dialog's port, but on 127.0.0.9.
    QUdpSocket spoof;
    ASSERT_TRUE(spoof.bind(QHostAddress(QStringLiteral("127.0.0.9")), dialog.port()));
    spoof.writeDatagram("REBT", QHostAddress(QHostAddress::LocalHost), bridgePort);
    spoof.writeDatagram(fullThrottle(), QHostAddress(QHostAddress::LocalHost), bridgePort);

    // The dialog's request goes after all of them through the same bridge
    // socket and the same session, so once the board has it, whatever of
    // theirs was carried is there too; its answer goes out to every port
    // the bridge serves at once.
    const std::size_t getsBefore = boardGot("GETS");
    dialog.send("GETS", bridgePort);
    ASSERT_TRUE(waitUntil([&] {
        for (const QByteArray& d : dialog.receivedData())
            if (d.startsWith("SETS")) return true;
        return false;
    })) << "the mapped client got no answer";
    EXPECT_EQ(boardGot("GETS"), getsBefore + 1);
    EXPECT_EQ(boardGot("REBT"), 0u);
    EXPECT_EQ(boardGot(fullThrottle()), 0u);
    EXPECT_EQ(boardGot(pingBytes(0xA5)), 0u);
    EXPECT_EQ(boardGot(pingBytes(0xA6)), 0u);

    EXPECT_TRUE(foreign.receivedData().isEmpty());
    EXPECT_FALSE(spoof.hasPendingDatagrams());
    intruder.closeWriteChannel();
    ASSERT_TRUE(intruder.waitForFinished(kWaitMs));
    EXPECT_EQ(intruder.readAll().trimmed(), QByteArray("received 0"));
    EXPECT_EQ(intruder.exitCode(), 0);

    // Counted, and told in the log once rather than per datagram.
    // The intruder's 146, the second socket's 4, the spoofed 2.
    EXPECT_EQ(Access::bridgeRefused(link) - refusedBefore, 146u + 4u + 2u);
    const QStringList lines = logLines().filter(QStringLiteral("bridge: "));
    EXPECT_GE(lines.size(), 1);
    EXPECT_LT(lines.size(), 10);

    // The station's clients go on: RC packets, and the ping's answer.
    const std::size_t rcSoFar = rcChannel0(*board->control).size();
    rig.ping(77);
    EXPECT_TRUE(waitUntil([&] { return rig.hasPingReply(77); }));
    EXPECT_TRUE(waitUntil([&] { return rcChannel0(*board->control).size() > rcSoFar + 5; }));
}

// A port leaves the bridge with its client: once removed (the RC client
// stopped, the dialog closed), a socket that takes the port over is a
// stranger.
TEST_F(BridgeClients, APortIsServedOnlyWhileItsClientHoldsIt) {
    quint16 port = 0;
    {
        RcRig rig(bridgePort);
        ASSERT_TRUE(rig.start());
        port = rig.client().udpSocket->localPort();
        EXPECT_TRUE(Access::bridgeClients(link).contains(port));
        rig.client().stop();
        EXPECT_FALSE(Access::bridgeClients(link).contains(port));
    }
    BridgeClient dialog(BridgeClient::foreign);
    link.setSenderTarget(dialog.port(), board->id);
    link.setSenderTarget(dialog.port(), 0);
    QUdpSocket heir;
    ASSERT_TRUE(heir.bind(QHostAddress(QHostAddress::LocalHost), port));
    heir.writeDatagram("REBT", QHostAddress(QHostAddress::LocalHost), bridgePort);
    dialog.send("REBT", bridgePort);
    BridgeClient marker;
    marker.send("marker", bridgePort);
    ASSERT_TRUE(waitUntil([&] { return boardGot("marker") == 1; }));
    EXPECT_EQ(boardGot("REBT"), 0u);
}

// A LAN host wired to this machine on a veth pair whose end here takes
// loopback addresses from the wire (route_localnet) and its own addresses
// as sources (accept_local), with no reverse path filter, as a
// misconfigured station would: the host's end lives in a network namespace
// of its own.
class LanHost {
public:
    LanHost() {
        // Named after the whole process id: a pair or a namespace of these
        // names can only be a dead process's that had this id (a test killed
        // at its time limit never deletes its own), so both are removed
        // before they are made.
        const QString n = QString::number(getpid());
        ns_ = "tvxbr" + n;
        here_ = "tvxl" + n;
        const QString there = "tvxr" + n;
        run({"ip", "link", "del", here_});
        ok_ = addNamespace(ns_.toStdString()) &&
              run({"ip", "link", "add", here_, "type", "veth", "peer", "name", there}) &&
              run({"ip", "link", "set", there, "netns", ns_}) &&
              run({"ip", "addr", "add", "198.18.78.1/30", "dev", here_}) && run({"ip", "link", "set", here_, "up"}) &&
              run({"ip", "netns", "exec", ns_, "ip", "addr", "add", "198.18.78.2/30", "dev", there}) &&
              run({"ip", "netns", "exec", ns_, "ip", "link", "set", there, "up"}) &&
              run({"sysctl", "-qw", "net.ipv4.conf." + here_ + ".route_localnet=1",
                   "net.ipv4.conf." + here_ + ".accept_local=1", "net.ipv4.conf." + here_ + ".rp_filter=0",
                   "net.ipv4.conf.all.rp_filter=0"});
        QProcess show;
        show.start("ip", {"-o", "link", "show", here_});
        show.waitForFinished(kWaitMs);
        const QString out = QString::fromUtf8(show.readAll());
        const int at = out.indexOf("link/ether ");
        if (at >= 0) mac_ = out.mid(at + 11, 17);
        ok_ = ok_ && mac_.size() == 17;
        there_ = there;
    }
    ~LanHost() {
        run({"ip", "link", "del", here_});
        run({"ip", "netns", "del", ns_});
    }
    bool ok() const { return ok_; }
    // One datagram from source:port to 127.0.0.1:destPort over the wire.
    bool send(const QString& source, quint16 port, quint16 destPort, const QString& text) const {
        return run({"ip", "netns", "exec", ns_, BRIDGE_INTRUDER, "--raw", there_, mac_, source, QString::number(port),
                    QString::number(destPort), text});
    }

private:
    static bool run(const QStringList& argv) {
        QProcess p;
        p.start(argv.front(), argv.mid(1));
        return p.waitForFinished(kWaitMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }
    QString ns_, here_, there_, mac_;
    bool ok_ = false;
};

// A frame from the LAN with a loopback source and the port of a station
// client is no client's: the bridge takes 127.0.0.1 over the loopback only.
// Another loopback address is refused for its address; the station's own
// 127.0.0.1 only for the interface it came in on.
TEST_F(BridgeClients, LoopbackSourcesFromTheLanAreRefused) {
    if (geteuid() != 0) ORVIX_SKIP_OR_FAIL("a LAN host needs root");
    LanHost lan;
    if (!lan.ok()) ORVIX_SKIP_OR_FAIL("no veth pair and network namespace for a LAN host here");
    BridgeClient client;
    for (const QString& source : {QStringLiteral("127.0.0.9"), QStringLiteral("127.0.0.1")}) {
        SCOPED_TRACE(source.toStdString());
        // Such frames reach this machine's loopback sockets at all.
        QUdpSocket probe;
        ASSERT_TRUE(probe.bind(QHostAddress(QHostAddress::LocalHost), 0));
        ASSERT_TRUE(lan.send(source, client.port(), probe.localPort(), "probe"));
        ASSERT_TRUE(waitUntil([&] { return probe.hasPendingDatagrams(); })) << "such frames do not arrive";
        const QNetworkDatagram probed = probe.receiveDatagram();
        ASSERT_EQ(probed.senderAddress(), QHostAddress(source));
        ASSERT_EQ(probed.senderPort(), client.port());

        const quint64 refusedBefore = Access::bridgeRefused(link);
        ASSERT_TRUE(lan.send(source, client.port(), bridgePort, "REBT"));
        EXPECT_TRUE(waitUntil([&] { return Access::bridgeRefused(link) > refusedBefore; }));
        // The client's own datagram goes after it through the same socket.
        const QByteArray marker = "marker " + source.toUtf8();
        client.send(marker, bridgePort);
        ASSERT_TRUE(waitUntil([&] { return boardGot(marker) == 1; }));
        EXPECT_EQ(boardGot("REBT"), 0u);
        EXPECT_EQ(Access::bridgeRefused(link), refusedBefore + 1);
    }
}

}  // namespace
}  // namespace tarvex::test
