// The SSH tunnel on its own, against a board the test plays frame by frame:
// real local TCP clients on loopback, every frame the tunnel sends recorded
// with its board, a clock the test moves, and the link's log file read
// back. The end-to-end runs with the link, the engine, the test board and a
// real sshd are in ssh_tunnel_link_test.cpp.
#include <gtest/gtest.h>

#include <QFile>
#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "station/base/app_dir.h"
#include "station/base/local_ports.h"
#include "station/board/ssh_admission.h"
#include "station/board/ssh_frames.h"
#include "station/ssh/ssh_tunnel.h"
#include "tests/common/client_silence_cases.h"
#include "tests/common/nobody_process.h"
#include "tests/common/silent_connections.h"
#include "tests/station/ssh/ssh_tunnel_test_access.h"
#include "tests/station/base/station_test_support.h"

namespace {

using Access = SshTunnelTestAccess;
using tarvex::test::freeTcpPort;

constexpr quint64 kBoard = 0x02aa00000001ULL;
constexpr quint64 kOtherBoard = 0x02bb00000002ULL;
constexpr int kWaitMs = 20000;
constexpr quint32 kBuf = orvix::sshBuf;

QByteArray q(const orvix::Bytes& b) { return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size())); }
QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

struct Sent {
    quint64 board;
    QByteArray frame;
    quint8 kind() const { return static_cast<quint8>(frame.at(0)); }
    orvix::SshFrame parsed() const {
        orvix::SshFrame f;
        orvix::parseSshFrame(reinterpret_cast<const std::uint8_t*>(frame.constData()), std::size_t(frame.size()), f);
        return f;
    }
};

bool waitUntil(const std::function<bool()>& p, int timeoutMs = kWaitMs) { return QTest::qWaitFor(p, timeoutMs); }

class TunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(appDir.isValid());
        setApplicationDir(appDir.path());
        LocalPorts ports;
        ports.ssh = freeTcpPort();
        ports.sshFallback = freeTcpPort();
        setLocalPorts(ports);
        tunnel = std::make_unique<SshTunnel>(nullptr);
        tunnel->frameSender = [this](quint64 board, const QByteArray& frame) {
            sent.push_back({board, frame});
            return true;
        };
        tunnel->targetMac = kBoard;
        Access::setClock(*tunnel, [this] { return clockMs; });
    }
    void TearDown() override {
        clients.clear();
        tunnel.reset();
        setApplicationDir(QString());
        setLocalPorts({});
    }

    // Starts the tunnel with every pass left to the test.
    void startHeld() {
        tunnel->start();
        Access::holdTimer(*tunnel);
        ASSERT_NE(Access::port4(*tunnel), 0);
    }
    // A local client connected to the IPv4 listener, once its channel's
    // Open went out; its channel id in `id`.
    QTcpSocket* connectClient(quint32* id = nullptr) {
        const std::size_t opensBefore = ofKind(orvix::sshOpen).size();
        auto client = std::make_unique<QTcpSocket>();
        client->connectToHost(QHostAddress(QHostAddress::LocalHost), Access::port4(*tunnel));
        EXPECT_TRUE(waitUntil([&] { return ofKind(orvix::sshOpen).size() > opensBefore; }));
        if (id) *id = ofKind(orvix::sshOpen).empty() ? 0 : ofKind(orvix::sshOpen).back().parsed().id;
        clients.push_back(std::move(client));
        return clients.back().get();
    }
    // A client whose channel the board has accepted with this window.
    QTcpSocket* openChannel(quint32& id, quint32 window = kBuf) {
        QTcpSocket* client = connectClient(&id);
        board(orvix::sshOpenOkFrame(id, 1, window));
        return client;
    }
    void board(const orvix::Bytes& frame, quint64 from = kBoard) { tunnel->onFrame(from, q(frame)); }
    void board(const QByteArray& frame, quint64 from = kBoard) { tunnel->onFrame(from, frame); }

    std::vector<Sent> ofKind(quint8 kind) const {
        std::vector<Sent> out;
        for (const Sent& s : sent)
            if (!s.frame.isEmpty() && s.kind() == kind) out.push_back(s);
        return out;
    }
    // The payload of every Data frame sent, in the order sent.
    QByteArray dataSent() const {
        QByteArray out;
        for (const Sent& s : ofKind(orvix::sshData)) out += s.frame.mid(9);
        return out;
    }
    QStringList logLines() const { return tarvex::test::logLinesIn(appDir.path()); }
    int logCount(const QString& line) const { return int(logLines().count(line)); }
    void advance(qint64 ms) { clockMs += ms; }

    QTemporaryDir appDir;
    std::unique_ptr<SshTunnel> tunnel;
    std::vector<Sent> sent;
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    qint64 clockMs = 1700000000000;
};

// ---- listening ----

struct ListenCase {
    const char* name;
    bool sshTaken;
    bool fallbackTaken;
};

class TunnelListenTest : public TunnelTest, public ::testing::WithParamInterface<ListenCase> {};

TEST_P(TunnelListenTest, TakesTheFirstFreePortOnBothLoopbackAddressesOnly) {
    const ListenCase c = GetParam();
    // Another program holding a port on 127.0.0.1.
    QTcpServer sshHolder, fallbackHolder;
    LocalPorts ports = localPorts();
    if (c.sshTaken) {
        ASSERT_TRUE(sshHolder.listen(QHostAddress(QHostAddress::LocalHost), 0));
        ports.ssh = sshHolder.serverPort();
    }
    if (c.fallbackTaken) {
        ASSERT_TRUE(fallbackHolder.listen(QHostAddress(QHostAddress::LocalHost), 0));
        ports.sshFallback = fallbackHolder.serverPort();
    }
    setLocalPorts(ports);
    EXPECT_EQ(tunnel->listeningPort(), -1);
    QSignalSpy listening(tunnel.get(), &SshTunnel::listeningChanged);
    tunnel->start();
    EXPECT_TRUE(Access::timerRunning(*tunnel));
    // The port, or 0 for none, is said once for the operator.
    const int expectedPort = c.sshTaken ? (c.fallbackTaken ? 0 : ports.sshFallback) : ports.ssh;
    EXPECT_EQ(tunnel->listeningPort(), expectedPort);
    ASSERT_EQ(listening.count(), 1);
    EXPECT_EQ(listening[0][0].toInt(), expectedPort);
    tunnel->start();
    EXPECT_EQ(listening.count(), 1);

    const QString sshLine = QStringLiteral("ssh: TCP-порт %1 занят: ").arg(ports.ssh);
    const QString fallbackLine = QStringLiteral("ssh: TCP-порт %1 занят: ").arg(ports.sshFallback);
    const QStringList lines = logLines();
    const auto hasPrefix = [&](const QString& p) {
        return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(p); });
    };
    EXPECT_EQ(hasPrefix(sshLine), c.sshTaken);
    EXPECT_EQ(hasPrefix(fallbackLine), c.sshTaken && c.fallbackTaken);

    if (c.sshTaken && c.fallbackTaken) {
        EXPECT_EQ(Access::port4(*tunnel), 0);
        EXPECT_EQ(Access::port6(*tunnel), 0);
        EXPECT_TRUE(lines.contains(QStringLiteral("ssh: не удалось занять порты %1 и %2 — SSH-туннель недоступен")
                                       .arg(ports.ssh)
                                       .arg(ports.sshFallback)));
        return;
    }
    const quint16 port = c.sshTaken ? ports.sshFallback : ports.ssh;
    EXPECT_EQ(Access::port4(*tunnel), port);
    EXPECT_TRUE(lines.contains(QStringLiteral("ssh: слушаю 127.0.0.1:%1").arg(port)));

    // Both loopback addresses lead to a channel.
    QTcpServer v6probe;
    const bool haveV6 = v6probe.listen(QHostAddress(QHostAddress::LocalHostIPv6), 0);
    v6probe.close();
    std::vector<QHostAddress> reachable{QHostAddress(QHostAddress::LocalHost)};
    if (haveV6) {
        EXPECT_EQ(Access::port6(*tunnel), port);
        reachable.push_back(QHostAddress(QHostAddress::LocalHostIPv6));
    }
    for (const QHostAddress& address : reachable) {
        const std::size_t opens = ofKind(orvix::sshOpen).size();
        QTcpSocket client;
        client.connectToHost(address, port);
        EXPECT_TRUE(waitUntil([&] { return ofKind(orvix::sshOpen).size() == opens + 1; })) << address.toString().toStdString();
    }
    // Any other address of the machine, even in the loopback range, finds
    // nobody listening.
    QTcpSocket outsider;
    outsider.connectToHost(QHostAddress(QStringLiteral("127.0.0.2")), port);
    EXPECT_TRUE(waitUntil([&] { return outsider.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(outsider.error(), QAbstractSocket::ConnectionRefusedError);
}

INSTANTIATE_TEST_SUITE_P(Ports, TunnelListenTest,
                         ::testing::Values(ListenCase{"SshPortFree", false, false},
                                           ListenCase{"SshPortTaken", true, false},
                                           ListenCase{"BothTaken", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Another user's program on ::1 at a port where 127.0.0.1 is free: the
// tunnel must not keep 127.0.0.1 alone there, since "ssh -p PORT localhost"
// (::1 first in Debian's hosts file) would reach that program. It listens on
// both addresses of the next port, or on none.
struct V6HolderCase {
    const char* name;
    bool fallbackHeld;
};

class TunnelV6HolderTest : public TunnelTest, public ::testing::WithParamInterface<V6HolderCase> {};

TEST_P(TunnelV6HolderTest, ListensOnBothAddressesOfOnePortOrOnNone) {
    const V6HolderCase c = GetParam();
    QTcpServer v6probe;
    if (!v6probe.listen(QHostAddress(QHostAddress::LocalHostIPv6), 0)) GTEST_SKIP() << "no IPv6 on loopback";
    v6probe.close();
    const LocalPorts ports = localPorts();
    QStringList held{QString::number(ports.ssh)};
    if (c.fallbackHeld) held.append(QString::number(ports.sshFallback));
    orvix::testing::NobodyProcess nobody(QStringLiteral("import socket, sys\n"
                                                        "held = []\n"
                                                        "for port in sys.argv[1:]:\n"
                                                        "    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)\n"
                                                        "    s.bind(('::1', int(port)))\n"
                                                        "    s.listen(4)\n"
                                                        "    held.append(s)\n"),
                                         held);
    ASSERT_TRUE(nobody.holding()) << nobody.error();

    tunnel->start();
    const QStringList lines = logLines();
    const auto logged = [&](const QString& start, const QString& part) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const QString& l) { return l.startsWith(start) && l.contains(part); });
    };
    const QString byNobody = QStringLiteral("пользователь nobody (uid 65534)");
    EXPECT_TRUE(logged(QStringLiteral("ssh: IPv6-слушатель ::1:%1 не поднялся: ").arg(ports.ssh), byNobody))
        << lines.join('\n').toStdString();
    EXPECT_FALSE(lines.contains(QStringLiteral("ssh: слушаю 127.0.0.1:%1").arg(ports.ssh)));
    if (c.fallbackHeld) {
        EXPECT_TRUE(logged(QStringLiteral("ssh: IPv6-слушатель ::1:%1 не поднялся: ").arg(ports.sshFallback), byNobody));
        EXPECT_EQ(tunnel->listeningPort(), 0);
        EXPECT_EQ(Access::port4(*tunnel), 0);
        EXPECT_EQ(Access::port6(*tunnel), 0);
        EXPECT_TRUE(lines.contains(QStringLiteral("ssh: не удалось занять порты %1 и %2 — SSH-туннель недоступен")
                                       .arg(ports.ssh)
                                       .arg(ports.sshFallback)));
        // 127.0.0.1 at the SSH port was let go again.
        QTcpServer after;
        EXPECT_TRUE(after.listen(QHostAddress(QHostAddress::LocalHost), ports.ssh));
        return;
    }
    EXPECT_EQ(tunnel->listeningPort(), ports.sshFallback);
    EXPECT_EQ(Access::port4(*tunnel), ports.sshFallback);
    EXPECT_EQ(Access::port6(*tunnel), ports.sshFallback);
    EXPECT_TRUE(lines.contains(QStringLiteral("ssh: слушаю 127.0.0.1:%1").arg(ports.sshFallback)));
    QTcpSocket client;
    client.connectToHost(QHostAddress(QHostAddress::LocalHostIPv6), ports.sshFallback);
    EXPECT_TRUE(waitUntil([&] { return !ofKind(orvix::sshOpen).empty(); }));
}

INSTANTIATE_TEST_SUITE_P(Holders, TunnelV6HolderTest,
                         ::testing::Values(V6HolderCase{"SshPortHeld", false}, V6HolderCase{"BothPortsHeld", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- accepting ----

struct RefuseCase {
    const char* name;
    bool withSender;
    quint64 target;
};

class TunnelRefuseTest : public TunnelTest, public ::testing::WithParamInterface<RefuseCase> {};

TEST_P(TunnelRefuseTest, RefusesAConnectionWithoutABoardOrAWayOut) {
    const RefuseCase c = GetParam();
    startHeld();
    if (!c.withSender) tunnel->frameSender = nullptr;
    tunnel->targetMac = c.target;
    QTcpSocket client;
    client.connectToHost(QHostAddress(QHostAddress::LocalHost), Access::port4(*tunnel));
    EXPECT_TRUE(waitUntil([&] { return client.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(Access::channels(*tunnel), 0u);
    EXPECT_EQ(logCount(QStringLiteral("ssh: борт не выбран — соединение отклонено")), 1);
}

INSTANTIATE_TEST_SUITE_P(Refusals, TunnelRefuseTest,
                         ::testing::Values(RefuseCase{"NoBoardChosen", true, 0},
                                           RefuseCase{"NoFrameSender", false, kBoard}),
                         [](const auto& info) { return std::string(info.param.name); });

// The exchange of one channel, byte for byte: open, data both ways, the
// board's Fin and the reset once the client has everything.
TEST_F(TunnelTest, CarriesOneChannelFromOpenToFin) {
    startHeld();
    quint32 id = 0;
    QTcpSocket* client = connectClient(&id);
    ASSERT_EQ(id, 1u);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].board, kBoard);
    EXPECT_EQ(sent[0].frame, hex("010000000100000000"));
    EXPECT_EQ(logCount(QStringLiteral("ssh: канал 1: Open → борт 2aa00000001")), 1);

    // Client bytes wait for the board's OpenOk.
    client->write("abc");
    ASSERT_TRUE(waitUntil([&] { return Access::socket(*tunnel, id)->bytesAvailable() == 3; }));
    EXPECT_TRUE(ofKind(orvix::sshData).empty());

    sent.clear();
    board(hex("02000000010000000100040000"));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].frame, hex("05000000010000000000040000"));
    EXPECT_EQ(sent[1].frame, hex("040000000100000001") + "abc");
    EXPECT_EQ(logCount(QStringLiteral("ssh: канал 1: OpenOk, окно борта 262144")), 1);
    EXPECT_EQ(Access::channel(*tunnel, id).unacked, 1);  // the Open left

    sent.clear();
    board(hex("05000000010000000200030000"));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(Access::channel(*tunnel, id).unacked, 0);
    EXPECT_EQ(Access::channel(*tunnel, id).txBytes, 0);
    EXPECT_EQ(Access::channel(*tunnel, id).txWin, 0x30000u);

    board(hex("040000000100000000") + "hello");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].frame.left(9), hex("050000000100000001"));
    ASSERT_TRUE(waitUntil([&] { return client->bytesAvailable() == 5; }));
    EXPECT_EQ(client->readAll(), QByteArray("hello"));

    sent.clear();
    board(hex("060000000100000001"));
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(sent[0].frame.left(9), hex("050000000100000002"));
    EXPECT_EQ(logCount(QStringLiteral("ssh: канал 1: борт закрыл отправку (Fin)")), 1);
    // The local connection ends gracefully, and then the channel with a Rst.
    EXPECT_TRUE(waitUntil([&] { return client->state() == QAbstractSocket::UnconnectedState; }));
    ASSERT_TRUE(waitUntil([&] { return !Access::live(*tunnel, id); }));
    ASSERT_EQ(ofKind(orvix::sshRst).size(), 1u);
    EXPECT_EQ(ofKind(orvix::sshRst)[0].frame, hex("070000000100"));
    EXPECT_EQ(logCount(QStringLiteral("ssh: канал 1 закрыт (клиент отключился)")), 1);
}

// New data goes out only within the board's window, in frames of at most
// 1200 bytes, the last one cut to fill the window exactly.
TEST_F(TunnelTest, SendsClientBytesOnlyWithinTheWindow) {
    startHeld();
    quint32 id = 0;
    QTcpSocket* client = openChannel(id, 3000);
    QByteArray payload(10000, '\0');
    for (int i = 0; i < payload.size(); ++i) payload[i] = char(i * 7 + 3);
    client->write(payload);
    ASSERT_TRUE(waitUntil([&] { return dataSent().size() == 3000; }));
    std::vector<int> sizes;
    for (const Sent& s : ofKind(orvix::sshData)) sizes.push_back(int(s.frame.size() - 9));
    EXPECT_EQ(sizes, (std::vector<int>{1200, 1200, 600}));

    // An ack at or below the send base takes nothing; a window of 0 holds
    // new data, and a window below what is in flight takes nothing back.
    board(orvix::sshAckFrame(id, 1, 0));
    EXPECT_EQ(Access::channel(*tunnel, id).unacked, 3);
    EXPECT_EQ(dataSent().size(), 3000);
    board(orvix::sshAckFrame(id, 2, 1000));
    EXPECT_EQ(Access::channel(*tunnel, id).unacked, 2);
    EXPECT_EQ(Access::channel(*tunnel, id).txBytes, 1800);
    EXPECT_EQ(dataSent().size(), 3000);
    // Room again: 3000 - 1800.
    board(orvix::sshAckFrame(id, 2, 3000));
    EXPECT_EQ(dataSent().size(), 4200);
    // An ack above the next seq acknowledges what was sent and no more.
    board(orvix::sshAckFrame(id, 1000, kBuf));
    const auto ch = Access::channel(*tunnel, id);
    EXPECT_EQ(ch.txBase, 5u);  // the frames 1..4 went out before this ack
    ASSERT_TRUE(waitUntil([&] { return dataSent().size() == payload.size(); }));
    EXPECT_EQ(dataSent(), payload);
}

// Every frame a board may send on a live channel, and what it does.
struct FrameCase {
    const char* name;
    bool open;                                  // the board's OpenOk came first
    quint64 from;                               // the sender
    std::function<QByteArray(quint32 id)> frame;
    std::vector<QByteArray> answers;            // with the id 1, as sent
    quint32 expectedAfter;                      // next seq expected from the board
    bool liveAfter;
    bool refreshesSilence;
};

class TunnelFrameTest : public TunnelTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(TunnelFrameTest, AnswersEachFrameOfALiveChannel) {
    const FrameCase& c = GetParam();
    startHeld();
    quint32 id = 0;
    if (c.open) {
        openChannel(id);
        // One accepted Data frame, so that repeats and early frames exist.
        board(orvix::sshDataFrame(id, 0, reinterpret_cast<const std::uint8_t*>("x"), 1));
        ASSERT_TRUE(waitUntil([&] { return Access::channel(*tunnel, id).toClient == 0; }));
    } else {
        connectClient(&id);
    }
    ASSERT_EQ(id, 1u);
    sent.clear();
    advance(1000);
    const qint64 lastRx = Access::channel(*tunnel, id).lastRx;
    board(c.frame(id), c.from);

    std::vector<QByteArray> answers;
    for (const Sent& s : sent) {
        answers.push_back(s.frame);
        EXPECT_EQ(s.board, kBoard);
    }
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(Access::live(*tunnel, id), c.liveAfter);
    if (!c.liveAfter) return;
    EXPECT_EQ(Access::channel(*tunnel, id).expected, c.expectedAfter);
    EXPECT_EQ(Access::channel(*tunnel, id).lastRx, c.refreshesSilence ? clockMs : lastRx);
}

QByteArray frameOf(const orvix::Bytes& b) { return q(b); }
QByteArray rst1() { return hex("070000000100"); }
QByteArray ack1(quint32 expected, quint32 window = kBuf) { return q(orvix::sshAckFrame(1, expected, window)); }
const quint8 kX[] = {'y'};

INSTANTIATE_TEST_SUITE_P(
    Frames, TunnelFrameTest,
    ::testing::Values(
        FrameCase{"FromAnotherBoard", true, kOtherBoard,
                  [](quint32 id) { return frameOf(orvix::sshDataFrame(id, 1, kX, 1)); }, {}, 1, true, false},
        FrameCase{"KindThree", true, kBoard, [](quint32 id) { return frameOf(orvix::sshPingFrame(id)).replace(0, 1, "\x03"); },
                  {rst1()}, 1, true, false},
        FrameCase{"KindZero", true, kBoard, [](quint32 id) { return frameOf(orvix::sshPingFrame(id)).replace(0, 1, QByteArray(1, '\0')); },
                  {rst1()}, 1, true, false},
        FrameCase{"KindNine", true, kBoard, [](quint32 id) { return frameOf(orvix::sshAckFrame(id, 1, 1)).replace(0, 1, "\x09"); },
                  {rst1()}, 1, true, false},
        FrameCase{"OpenFromTheBoard", true, kBoard, [](quint32 id) { return frameOf(orvix::sshPingFrame(id)).replace(0, 1, "\x01"); },
                  {rst1()}, 1, true, false},
        FrameCase{"FourBytes", true, kBoard, [](quint32) { return hex("04000000"); }, {}, 1, true, false},
        FrameCase{"DataOfEightBytes", true, kBoard, [](quint32 id) { return frameOf(orvix::sshDataFrame(id, 1, kX, 0)).left(8); },
                  {}, 1, true, false},
        FrameCase{"EmptyDataInOrder", true, kBoard, [](quint32 id) { return frameOf(orvix::sshDataFrame(id, 1, kX, 0)); },
                  {ack1(2)}, 2, true, true},
        FrameCase{"RepeatedData", true, kBoard, [](quint32 id) { return frameOf(orvix::sshDataFrame(id, 0, kX, 1)); },
                  {ack1(1)}, 1, true, true},
        FrameCase{"EarlyData", true, kBoard, [](quint32 id) { return frameOf(orvix::sshDataFrame(id, 5, kX, 1)); },
                  {ack1(1)}, 1, true, true},
        FrameCase{"AckBeforeOpenOk", false, kBoard, [](quint32 id) { return frameOf(orvix::sshAckFrame(id, 1, 5000)); },
                  {}, 0, true, false},
        FrameCase{"ShortOpenOk", false, kBoard, [](quint32 id) { return frameOf(orvix::sshOpenOkFrame(id, 1, 5000)).left(12); },
                  {}, 0, true, false},
        FrameCase{"RepeatedOpenOk", true, kBoard, [](quint32 id) { return frameOf(orvix::sshOpenOkFrame(id, 1, 7000)); },
                  {}, 1, true, true},
        FrameCase{"Ping", true, kBoard, [](quint32 id) { return frameOf(orvix::sshPingFrame(id)); }, {ack1(1)}, 1, true, true},
        FrameCase{"FinOutOfOrder", true, kBoard, [](quint32 id) { return frameOf(orvix::sshFinFrame(id, 4)); },
                  {ack1(1)}, 1, true, true},
        FrameCase{"ShortFin", true, kBoard, [](quint32 id) { return frameOf(orvix::sshFinFrame(id, 1)).left(8); }, {}, 1, true, false},
        FrameCase{"Rst", true, kBoard, [](quint32 id) { return frameOf(orvix::sshRstFrame(id)).left(5); }, {}, 1, false, false},
        FrameCase{"RstFromAnotherBoard", true, kOtherBoard, [](quint32 id) { return frameOf(orvix::sshRstFrame(id)); },
                  {}, 1, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelTest, ARepeatedOpenOkIsAnAckOnly) {
    startHeld();
    quint32 id = 0;
    openChannel(id, 5000);
    board(orvix::sshOpenOkFrame(id, 1, 7000));
    EXPECT_EQ(ofKind(orvix::sshAck).size(), 1u);
    EXPECT_EQ(Access::channel(*tunnel, id).txWin, 7000u);
    EXPECT_EQ(logCount(QStringLiteral("ssh: канал 1: OpenOk, окно борта 5000")), 1);
    EXPECT_EQ(logLines().filter(QStringLiteral("OpenOk")).size(), 1);
}

TEST_F(TunnelTest, DataAfterTheFinIsCountedButNotWritten) {
    startHeld();
    quint32 id = 0;
    QTcpSocket* client = openChannel(id);
    // Bytes not yet written to the client keep the channel after the Fin
    // until the tunnel's end of the connection has flushed them.
    board(orvix::sshDataFrame(id, 0, reinterpret_cast<const std::uint8_t*>("abc"), 3));
    board(orvix::sshFinFrame(id, 1));
    ASSERT_TRUE(Access::live(*tunnel, id));
    EXPECT_TRUE(Access::channel(*tunnel, id).finRx);
    board(orvix::sshDataFrame(id, 2, reinterpret_cast<const std::uint8_t*>("late"), 4));
    ASSERT_TRUE(Access::live(*tunnel, id));
    EXPECT_EQ(Access::channel(*tunnel, id).expected, 3u);
    EXPECT_EQ(ofKind(orvix::sshAck).back().parsed().number, 3u);
    // A second Fin is only acknowledged.
    board(orvix::sshFinFrame(id, 3));
    EXPECT_EQ(Access::channel(*tunnel, id).expected, 3u);
    EXPECT_EQ(ofKind(orvix::sshAck).back().parsed().number, 3u);
    QByteArray got;
    EXPECT_TRUE(waitUntil([&] {
        got += client->readAll();
        return client->state() == QAbstractSocket::UnconnectedState;
    }));
    got += client->readAll();
    EXPECT_EQ(got, QByteArray("abc"));
    ASSERT_TRUE(waitUntil([&] { return !Access::live(*tunnel, id); }));
    EXPECT_EQ(logCount(QStringLiteral("ssh: канал 1: борт закрыл отправку (Fin)")), 1);
    EXPECT_EQ(logCount(QStringLiteral("ssh: канал 1 закрыт (клиент отключился)")), 1);
    EXPECT_EQ(ofKind(orvix::sshRst).size(), 1u);
}

// Frames for an id that names no channel, from any board.
struct StrayCase {
    const char* name;
    QByteArray frame;
    bool reset;
};

class TunnelStrayTest : public TunnelTest, public ::testing::WithParamInterface<StrayCase> {};

TEST_P(TunnelStrayTest, AnswersFramesForNoChannel) {
    const StrayCase& c = GetParam();
    startHeld();
    board(c.frame, kOtherBoard);
    if (c.reset) {
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].board, kOtherBoard);
        EXPECT_EQ(sent[0].frame, hex("070000002a00"));
    } else {
        EXPECT_TRUE(sent.empty());
    }
    // Without a way out nothing is answered at all.
    sent.clear();
    tunnel->frameSender = nullptr;
    board(c.frame, kOtherBoard);
    EXPECT_TRUE(sent.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Strays, TunnelStrayTest,
    ::testing::Values(StrayCase{"KindZero", hex("000000002a"), true}, StrayCase{"Open", hex("010000002a00000000"), true},
                      StrayCase{"KindThree", hex("030000002a"), true}, StrayCase{"KindTwelve", hex("0c0000002a"), true},
                      StrayCase{"OpenOk", q(orvix::sshOpenOkFrame(42, 1, 5)), true},
                      StrayCase{"ShortOpenOk", q(orvix::sshOpenOkFrame(42, 1, 5)).left(12), false},
                      StrayCase{"Data", q(orvix::sshDataFrame(42, 0, kX, 1)), true},
                      StrayCase{"EmptyData", q(orvix::sshDataFrame(42, 0, kX, 0)), true},
                      StrayCase{"ShortData", hex("040000002a000000"), false},
                      StrayCase{"Fin", q(orvix::sshFinFrame(42, 3)), true},
                      StrayCase{"ShortFin", hex("060000002a"), false},
                      StrayCase{"Ack", q(orvix::sshAckFrame(42, 1, 5)), false},
                      StrayCase{"Rst", q(orvix::sshRstFrame(42)), false},
                      StrayCase{"Ping", q(orvix::sshPingFrame(42)), false},
                      StrayCase{"FourBytes", hex("070000002a").left(4), false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- timers ----

TEST_F(TunnelTest, ResendsAnUnansweredOpenAndGivesUpAfterFiveSeconds) {
    startHeld();
    quint32 id = 0;
    connectClient(&id);
    advance(299);
    Access::tick(*tunnel);
    EXPECT_EQ(ofKind(orvix::sshOpen).size(), 1u);
    advance(1);
    Access::tick(*tunnel);
    EXPECT_EQ(ofKind(orvix::sshOpen).size(), 2u);
    for (int step = 0; step < 15; ++step) {
        advance(300);
        Access::tick(*tunnel);
    }
    EXPECT_EQ(ofKind(orvix::sshOpen).size(), 17u);  // at 0, 300, 600, ..., 4800
    // 5 s since creation is still within the limit; a moment more is not.
    clockMs = 1700000000000 + 5000;
    Access::tick(*tunnel);
    EXPECT_TRUE(Access::live(*tunnel, id));
    EXPECT_TRUE(ofKind(orvix::sshRst).empty());
    advance(1);
    Access::tick(*tunnel);
    EXPECT_FALSE(Access::live(*tunnel, id));
    ASSERT_EQ(ofKind(orvix::sshRst).size(), 1u);
    EXPECT_EQ(ofKind(orvix::sshRst)[0].board, kBoard);
    EXPECT_EQ(logCount(QStringLiteral("ssh: канал 1 закрыт (нет OpenOk за 5s)")), 1);
}

TEST_F(TunnelTest, ResendsUnacknowledgedDataInOrderEveryRto) {
    startHeld();
    quint32 id = 0;
    QTcpSocket* client = openChannel(id);
    client->write(QByteArray(3000, 'd'));
    ASSERT_TRUE(waitUntil([&] { return dataSent().size() == 3000; }));
    sent.clear();
    advance(299);
    Access::tick(*tunnel);
    EXPECT_TRUE(ofKind(orvix::sshData).empty());
    advance(1);
    Access::tick(*tunnel);
    std::vector<quint32> seqs;
    for (const Sent& s : ofKind(orvix::sshData)) seqs.push_back(s.parsed().number);
    EXPECT_EQ(seqs, (std::vector<quint32>{1, 2, 3}));
    // Once acknowledged, nothing more goes again.
    board(orvix::sshAckFrame(id, 4, kBuf));
    sent.clear();
    advance(1000);
    Access::tick(*tunnel);
    EXPECT_TRUE(ofKind(orvix::sshData).empty());
}

TEST_F(TunnelTest, PingsEveryTenSecondsAndClosesAfterThirtySecondsOfSilence) {
    startHeld();
    quint32 id = 0;
    // A client that spoke once, as ssh does first, and then only listens.
    openChannel(id)->write("S");
    ASSERT_TRUE(waitUntil([&] { return dataSent() == "S"; }));
    const qint64 created = clockMs;
    clockMs = created + 9999;
    Access::tick(*tunnel);
    EXPECT_TRUE(ofKind(orvix::sshPing).empty());
    clockMs = created + 10000;
    Access::tick(*tunnel);
    ASSERT_EQ(ofKind(orvix::sshPing).size(), 1u);
    EXPECT_EQ(ofKind(orvix::sshPing)[0].frame, hex("0800000001"));
    // The board answers a little later; another board's frames do not count.
    clockMs = created + 10050;
    board(orvix::sshAckFrame(id, 2, kBuf));
    clockMs = created + 39000;
    board(orvix::sshPingFrame(id), kOtherBoard);
    board(orvix::sshDataFrame(id, 0, kX, 1), kOtherBoard);
    clockMs = created + 40050;
    Access::tick(*tunnel);
    EXPECT_TRUE(Access::live(*tunnel, id));
    EXPECT_EQ(ofKind(orvix::sshPing).size(), 2u);  // on the passes at 10 s and at 40.05 s
    clockMs = created + 40051;
    Access::tick(*tunnel);
    EXPECT_FALSE(Access::live(*tunnel, id));
    EXPECT_EQ(ofKind(orvix::sshRst).size(), 1u);
    EXPECT_EQ(logCount(QStringLiteral("ssh: канал 1 закрыт (нет входящих 30s)")), 1);
}

// ---- who gets a channel ----

// A client that never speaks (tests/common/client_silence_cases.h).
class TunnelSilenceTest : public TunnelTest, public ::testing::WithParamInterface<orvix::testing::ClientSilenceCase> {};

TEST_P(TunnelSilenceTest, ClosesAChannelWhoseClientNeverSpoke) {
    const orvix::testing::ClientSilenceCase c = GetParam();
    const QByteArray banner("SSH-2.0-test\r\n");
    startHeld();
    quint32 id = 0;
    QTcpSocket* client = connectClient(&id);
    const qint64 accepted = clockMs;
    if (c.speaksBeforeOpenOk) {
        client->write(banner);
        ASSERT_TRUE(waitUntil([&] { return Access::socket(*tunnel, id)->bytesAvailable() > 0; }));
    }
    board(orvix::sshOpenOkFrame(id, 1, kBuf));
    if (c.speaksAfterOpenOk) client->write(banner);
    if (c.speaksBeforeOpenOk || c.speaksAfterOpenOk) {
        ASSERT_TRUE(waitUntil([&] { return dataSent() == banner; }));
    }
    clockMs = accepted + orvix::sshClientSilence.count();
    Access::tick(*tunnel);
    EXPECT_TRUE(Access::live(*tunnel, id));
    clockMs += 1;
    Access::tick(*tunnel);
    EXPECT_EQ(Access::live(*tunnel, id), !c.closed);
    EXPECT_EQ(logCount(QStringLiteral("ssh: канал %1 закрыт (клиент молчит 5s)").arg(id)), c.closed ? 1 : 0);
    EXPECT_EQ(ofKind(orvix::sshRst).size(), c.closed ? 1u : 0u);
    if (c.closed) {
        EXPECT_TRUE(waitUntil([&] { return client->state() == QAbstractSocket::UnconnectedState; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, TunnelSilenceTest, ::testing::ValuesIn(orvix::testing::kClientSilenceCases),
                         [](const auto& info) { return orvix::testing::clientSilenceName(info.param); });

// Another local user's connections: that user holds its share of the cap
// and is refused past it, with a line naming whose channels are live; at a
// full cap the operator's connection takes the place of that user's
// youngest channel; at a cap the operator's own channels fill, the
// operator's next connection waits and gets the first place that frees.
TEST_F(TunnelTest, AnotherUserHoldsItsShareAndYieldsToTheOperatorsConnections) {
    startHeld();
    constexpr int kNobodysConnections = 10;
    orvix::testing::NobodyProcess nobody(
        QString::fromUtf8(orvix::testing::kSilentConnectionsScript),
        QStringList{QString::number(Access::port4(*tunnel)), QString::number(kNobodysConnections)});
    ASSERT_TRUE(nobody.holding()) << nobody.error();
    const QString nobodyText = QStringLiteral("пользователь nobody (uid 65534)");
    const auto refusedNamingNobody = [&] {
        const QStringList lines = logLines();
        return std::any_of(lines.begin(), lines.end(), [&](const QString& line) {
            return line.startsWith(QStringLiteral("ssh: отклонено соединение — %1: у пользователя уже %2 канала из 16")
                                       .arg(nobodyText)
                                       .arg(orvix::sshOtherUserShare)) &&
                   line.contains(QStringLiteral("; каналы держат: %1 — %2").arg(nobodyText).arg(orvix::sshOtherUserShare));
        });
    };
    ASSERT_TRUE(waitUntil([&] { return refusedNamingNobody(); })) << logLines().join('\n').toStdString();
    EXPECT_EQ(Access::channels(*tunnel), orvix::sshOtherUserShare);
    const std::vector<Sent> nobodysOpens = ofKind(orvix::sshOpen);
    ASSERT_EQ(nobodysOpens.size(), orvix::sshOtherUserShare);

    // The operator fills the cap, then opens one more for each of nobody's
    // channels: the youngest of them yields first.
    for (std::size_t i = orvix::sshOtherUserShare; i < orvix::sshMaxChannels; ++i) connectClient();
    EXPECT_EQ(Access::channels(*tunnel), orvix::sshMaxChannels);
    for (std::size_t i = nobodysOpens.size(); i-- > 0;) {
        const quint32 yielding = nobodysOpens[i].parsed().id;
        quint32 id = 0;
        connectClient(&id);
        EXPECT_FALSE(Access::live(*tunnel, yielding));
        EXPECT_EQ(logCount(QStringLiteral("ssh: каналов 16 — канал %1 (%2) уступает место соединению пользователя станции")
                               .arg(yielding)
                               .arg(nobodyText)),
                  1);
        EXPECT_EQ(logCount(QStringLiteral("ssh: канал %1 закрыт (уступил место пользователю станции)").arg(yielding)), 1);
        EXPECT_TRUE(Access::live(*tunnel, id));
        EXPECT_EQ(Access::channels(*tunnel), orvix::sshMaxChannels);
    }

    // Every channel is the operator's now: the next connection waits.
    const std::size_t opens = ofKind(orvix::sshOpen).size();
    QTcpSocket waiting;
    waiting.connectToHost(QHostAddress(QHostAddress::LocalHost), Access::port4(*tunnel));
    ASSERT_TRUE(waitUntil([&] {
        return logCount(QStringLiteral("ssh: каналов 16 — новые соединения ждут, пока не закроется какой-нибудь канал")) == 1;
    }));
    EXPECT_EQ(ofKind(orvix::sshOpen).size(), opens);
    clients.front()->abort();
    EXPECT_TRUE(waitUntil([&] { return ofKind(orvix::sshOpen).size() == opens + 1; }));
    EXPECT_EQ(Access::channels(*tunnel), orvix::sshMaxChannels);
    EXPECT_EQ(waiting.state(), QAbstractSocket::ConnectedState);
}

// ---- channel ids, closing ----

TEST_F(TunnelTest, CountsIdsAcrossBoardsAndRestartsAndStopResetsEveryChannel) {
    startHeld();
    quint32 a = 0, b = 0, c = 0;
    connectClient(&a);
    tunnel->targetMac = kOtherBoard;
    openChannel(b);
    tunnel->targetMac = kBoard;
    openChannel(c);
    EXPECT_EQ((std::vector<quint32>{a, b, c}), (std::vector<quint32>{1, 2, 3}));
    EXPECT_EQ(Access::channel(*tunnel, b).board, kOtherBoard);
    sent.clear();
    tunnel->stop();
    EXPECT_FALSE(Access::timerRunning(*tunnel));
    EXPECT_EQ(Access::channels(*tunnel), 0u);
    EXPECT_EQ(tunnel->listeningPort(), -1);
    const auto resets = ofKind(orvix::sshRst);
    ASSERT_EQ(resets.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(resets[i].parsed().id, i + 1);
        EXPECT_EQ(resets[i].board, i == 1 ? kOtherBoard : kBoard);
        EXPECT_EQ(logCount(QStringLiteral("ssh: канал %1 закрыт (остановка)").arg(i + 1)), 1);
    }
    for (const auto& client : clients)
        EXPECT_TRUE(waitUntil([&] { return client->state() == QAbstractSocket::UnconnectedState; }));
    // A later start listens afresh and goes on counting.
    startHeld();
    quint32 d = 0;
    connectClient(&d);
    EXPECT_EQ(d, 4u);
}

TEST_F(TunnelTest, AClientLeavingWithUnacknowledgedDataResetsAtOnce) {
    startHeld();
    quint32 id = 0;
    QTcpSocket* client = openChannel(id, 1000);
    client->write(QByteArray(5000, 'u'));
    ASSERT_TRUE(waitUntil([&] { return dataSent().size() == 1000; }));
    client->abort();
    ASSERT_TRUE(waitUntil([&] { return !Access::live(*tunnel, id); }));
    ASSERT_EQ(ofKind(orvix::sshRst).size(), 1u);
    EXPECT_EQ(ofKind(orvix::sshRst)[0].board, kBoard);
    EXPECT_EQ(logCount(QStringLiteral("ssh: канал 1 закрыт (клиент отключился)")), 1);
    // A frame for it now is one for no channel.
    sent.clear();
    board(orvix::sshAckFrame(id, 2, kBuf));
    EXPECT_TRUE(sent.empty());
}

// ---- flow control from the board's side ----

// A local client that stops reading closes the window; once it reads
// again the tunnel tells the board by itself, since the board has nothing
// in flight that would ask for an Ack.
TEST_F(TunnelTest, AWindowClosedByASlowClientReopensWithAnAckOfItsOwn) {
    startHeld();
    quint32 id = 0;
    // Small kernel buffers on both sides, so that a client that stops
    // reading soon leaves the bytes with the tunnel.
    auto client = std::make_unique<QTcpSocket>();
    client->setReadBufferSize(4096);
    const std::size_t opens = ofKind(orvix::sshOpen).size();
    client->connectToHost(QHostAddress(QHostAddress::LocalHost), Access::port4(*tunnel));
    ASSERT_TRUE(waitUntil([&] { return ofKind(orvix::sshOpen).size() > opens; }));
    id = ofKind(orvix::sshOpen).back().parsed().id;
    ASSERT_TRUE(client->waitForConnected(kWaitMs));
    client->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    Access::socket(*tunnel, id)->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 4096);
    board(orvix::sshOpenOkFrame(id, 1, kBuf));

    // The board sends whole chunks while the last window it heard allows.
    QByteArray fed;
    quint32 seq = 0;
    quint32 window = kBuf;
    qint64 inFlight = 0;
    for (int n = 0; n < 5000 && window >= inFlight + orvix::sshChunk; ++n) {
        QByteArray chunk(int(orvix::sshChunk), '\0');
        for (int i = 0; i < chunk.size(); ++i) chunk[i] = char((fed.size() + i) * 13);
        board(orvix::sshDataFrame(id, seq, reinterpret_cast<const std::uint8_t*>(chunk.constData()), orvix::sshChunk));
        const orvix::SshFrame ack = ofKind(orvix::sshAck).back().parsed();
        if (ack.number == seq + 1) {
            fed += chunk;
            ++seq;
        }
        window = ack.window;
        inFlight = 0;  // every frame was acknowledged at once
        QCoreApplication::processEvents();
    }
    ASSERT_LT(window, orvix::sshChunk) << "the window never closed";
    const std::size_t acksAtStall = ofKind(orvix::sshAck).size();

    // The client reads again: an Ack with a window the board can use goes
    // out with no frame from the board.
    client->setReadBufferSize(0);
    QByteArray got;
    ASSERT_TRUE(waitUntil([&] {
        got += client->readAll();
        const auto acks = ofKind(orvix::sshAck);
        return acks.size() > acksAtStall && acks.back().parsed().window >= orvix::sshChunk;
    }));
    const orvix::SshFrame reopened = ofKind(orvix::sshAck).back().parsed();
    EXPECT_EQ(reopened.number, seq);
    ASSERT_TRUE(waitUntil([&] {
        got += client->readAll();
        return got.size() >= fed.size();
    }));
    EXPECT_EQ(got, fed);
    clients.push_back(std::move(client));
}

// A board that ignores the window cannot grow the tunnel's buffer: what
// does not fit is refused like a lost frame and taken once there is room.
TEST_F(TunnelTest, DataBeyondTheBufferIsRefusedUntilThereIsRoom) {
    startHeld();
    quint32 id = 0;
    QTcpSocket* client = openChannel(id);
    QByteArray fed;
    quint32 seq = 0;
    // No events meanwhile: nothing leaves the tunnel's socket buffer.
    for (int n = 0; n < 400; ++n) {
        QByteArray chunk(int(orvix::sshChunk), char('a' + n % 26));
        board(orvix::sshDataFrame(id, seq, reinterpret_cast<const std::uint8_t*>(chunk.constData()), orvix::sshChunk));
        if (ofKind(orvix::sshAck).back().parsed().number == seq + 1) {
            fed += chunk;
            ++seq;
        }
    }
    EXPECT_EQ(seq, kBuf / orvix::sshChunk);
    EXPECT_LE(Access::channel(*tunnel, id).toClient, qint64{kBuf});
    EXPECT_EQ(ofKind(orvix::sshAck).back().parsed().window, kBuf - seq * orvix::sshChunk);
    // The refused frame comes again and is taken once the client has read.
    QByteArray got;
    ASSERT_TRUE(waitUntil([&] {
        got += client->readAll();
        return got.size() == fed.size();
    }));
    QByteArray chunk(int(orvix::sshChunk), 'z');
    board(orvix::sshDataFrame(id, seq, reinterpret_cast<const std::uint8_t*>(chunk.constData()), orvix::sshChunk));
    EXPECT_EQ(ofKind(orvix::sshAck).back().parsed().number, seq + 1);
    EXPECT_EQ(got, fed);
}

// Windows above what 32 signed bits hold still admit data.
class TunnelWideWindowTest : public TunnelTest, public ::testing::WithParamInterface<quint32> {};

TEST_P(TunnelWideWindowTest, AWideWindowAdmitsData) {
    startHeld();
    quint32 id = 0;
    QTcpSocket* client = openChannel(id, GetParam());
    client->write(QByteArray(5000, 'w'));
    ASSERT_TRUE(waitUntil([&] { return dataSent().size() == 5000; }));
    EXPECT_EQ(Access::channel(*tunnel, id).txBytes, 5000);
    board(orvix::sshAckFrame(id, Access::channel(*tunnel, id).txNext, GetParam()));
    EXPECT_EQ(Access::channel(*tunnel, id).txBytes, 0);
    EXPECT_EQ(Access::channel(*tunnel, id).unacked, 0);
}

INSTANTIATE_TEST_SUITE_P(Windows, TunnelWideWindowTest, ::testing::Values(0x7fffffffu, 0x80000000u, 0xffffffffu));

// A board that announces a window above the buffer and never acknowledges:
// the tunnel holds at most one buffer of the upload, the rest stays with
// the client's TCP, and each round of resends is that one window again.
class TunnelHostileWindowTest : public TunnelTest, public ::testing::WithParamInterface<quint32> {};

TEST_P(TunnelHostileWindowTest, HoldsAndResendsAtMostOneBuffer) {
    startHeld();
    quint32 id = 0;
    QTcpSocket* client = openChannel(id, GetParam());
    client->write(QByteArray(8 << 20, 'u'));
    QTcpSocket* inside = Access::socket(*tunnel, id);
    // Either the tunnel takes more than a buffer, or it stops at one and
    // the rest piles up in its socket until that is full.
    ASSERT_TRUE(waitUntil([&] {
        const qint64 held = Access::channel(*tunnel, id).txBytes;
        return held > qint64{kBuf} || (held == qint64{kBuf} && inside->bytesAvailable() >= qint64{kBuf});
    }));
    const auto ch = Access::channel(*tunnel, id);
    EXPECT_EQ(ch.txBytes, qint64{kBuf});
    EXPECT_EQ(ch.unacked, int(ch.txNext - 1));
    EXPECT_EQ(dataSent().size(), qsizetype{kBuf});

    // Two rounds of resends: each the held frames once, one window of bytes.
    for (int round = 0; round < 2; ++round) {
        sent.clear();
        advance(orvix::sshRTO.count());
        Access::tick(*tunnel);
        const std::vector<Sent> resent = ofKind(orvix::sshData);
        EXPECT_EQ(int(resent.size()), ch.unacked);
        EXPECT_EQ(dataSent().size(), qsizetype{kBuf});
        ASSERT_FALSE(resent.empty());
        EXPECT_EQ(resent.front().parsed().number, 1u);
        EXPECT_EQ(resent.back().parsed().number, ch.txNext - 1);
    }

    // Once the board acknowledges, the upload goes on, a buffer at a time.
    sent.clear();
    board(orvix::sshAckFrame(id, ch.txNext, GetParam()));
    ASSERT_TRUE(waitUntil([&] { return dataSent().size() == qsizetype{kBuf}; }));
    EXPECT_EQ(Access::channel(*tunnel, id).txBytes, qint64{kBuf});
}

INSTANTIATE_TEST_SUITE_P(Windows, TunnelHostileWindowTest,
                         ::testing::Values(0xffffffffu, 0x80000000u, kBuf * 4));

}  // namespace
