// The RC link client over real UDP on loopback, with the board's end played
// by a socket on a random 127.x.y.z address (BoardEnd below; the link's
// bridge with the test board behind it can take its place), and the
// joystick over the scripted hidapi stand-in.
#include <gtest/gtest.h>

#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QTest>
#include <QUdpSocket>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "station/input/control_messages.h"
#include "station/input/crossfire_client.h"
#include "station/input/joystick_handler.h"
#include "tests/peers/board_replies/board_replies.h"
#include "tests/peers/common/peer_socket.h"
#include "tests/station/input/fake_hidapi/fake_hidapi.h"
#include "tests/station/base/log_capture.h"
#include "tests/station/base/qt_printers.h"

namespace {

constexpr int kWaitMs = 20000;

QByteArray qbytes(const orvix::Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}
orvix::Bytes bytes(const QByteArray& q) { return orvix::Bytes(q.begin(), q.end()); }

// A ping request as its format lays it out: the send time in ms (signed
// 64-bit) and the sequence number (unsigned 32-bit), both little-endian.
QByteArray requestBytes(qint64 sentMs, quint32 seq) {
    QByteArray b(12, '\0');
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((static_cast<quint64>(sentMs) >> (8 * i)) & 0xFF);
    for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<char>((seq >> (8 * i)) & 0xFF);
    return b;
}

// A UDP socket on a random free 127.A.B.C address with a port of the
// system's choice.
std::unique_ptr<QUdpSocket> randomLoopbackSocket() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto s = std::make_unique<QUdpSocket>();
        const quint32 address = (127u << 24) | (QRandomGenerator::global()->bounded(1, 255) << 16) |
                                (QRandomGenerator::global()->bounded(1, 255) << 8) |
                                QRandomGenerator::global()->bounded(1, 255);
        if (s->bind(QHostAddress(address), 0)) return s;
    }
    return nullptr;
}

// The board's end of the RC link as the client sees it: the address and
// port it targets, what arrives there, and answers to whoever spoke last,
// as the board (through the bridge) answers the station's socket.
class BoardEnd {
public:
    BoardEnd() : socket_(randomLoopbackSocket()) {}
    bool ok() const { return socket_ != nullptr; }
    QString host() const { return socket_->localAddress().toString(); }
    quint16 port() const { return socket_->localPort(); }

    // Everything received so far (waiting datagrams are taken first).
    const QList<QNetworkDatagram>& received() {
        while (socket_->hasPendingDatagrams()) received_.append(socket_->receiveDatagram());
        return received_;
    }
    // Waits until a datagram for which the condition holds has arrived.
    bool waitFor(const std::function<bool(const QByteArray&)>& condition) {
        return QTest::qWaitFor(
            [&] {
                for (const QNetworkDatagram& d : received())
                    if (condition(d.data())) return true;
                return false;
            },
            kWaitMs);
    }
    void send(const QByteArray& datagram) {
        const QNetworkDatagram& last = received().last();
        socket_->writeDatagram(datagram, last.senderAddress(), static_cast<quint16>(last.senderPort()));
    }
    QNetworkDatagram lastFrom() { return received().last(); }

private:
    std::unique_ptr<QUdpSocket> socket_;
    QList<QNetworkDatagram> received_;
};

// What the client's handlers were called with, as text in call order.
struct Calls {
    QStringList log;
    void install(CrossfireClient& c) {
        c.joystickConnectedHandler = [this](const QString& name) { log << "connected:" + name; };
        c.joystickLostHandler = [this] { log << "lost"; };
        c.pingReplyHandler = [this](const QByteArray& d) { log << "ping:" + QString::fromLatin1(d.toHex()); };
        c.mavlinkHandler = [this](const QByteArray& d) { log << "mavlink:" + QString::fromLatin1(d.toHex()); };
        c.detectionStateHandler = [this](const QString& s) {
            log << "state:" + QString::number(s.size()) + ":" + QString::number(s.isEmpty() ? -1 : s[0].unicode());
        };
        c.detectionsHandler = [this](const QList<Detection>& boxes) {
            QStringList parts;
            for (const Detection& d : boxes)
                parts << QStringLiteral("%1 %2 %3 %4 %5 %6")
                             .arg(d.box.x())
                             .arg(d.box.y())
                             .arg(d.box.width())
                             .arg(d.box.height())
                             .arg(d.label)
                             .arg(double(d.confidence));
            log << "detections:[" + parts.join(';') + "]";
        };
    }
};

// The client towards a board end, with its joystick.
class CrossfireTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakehid::reset();
        ASSERT_TRUE(board.ok());
        joystick = std::make_unique<JoystickHandler>();
        // Every scan request passes the rate limit: the tests wait on
        // events, not on the 2000 ms between scans.
        joystick->setClock([this] { return clockMs += 2000; });
        client = std::make_unique<CrossfireClient>(board.host(), board.port(), joystick.get());
        calls.install(*client);
    }
    void TearDown() override {
        client.reset();
        joystick.reset();
    }

    // The station's first datagram, so that the board end knows its port
    // (as the bridge learns it).
    void introduce() {
        client->udpSocket->writeDatagram(requestBytes(1, 0), client->targetAddress,
                                         static_cast<quint16>(client->targetPort));
        ASSERT_TRUE(board.waitFor([](const QByteArray& d) { return d.size() == kPingRequestSize; }));
    }

    // Sends the datagram from the board's end, then a 20-byte marker that
    // reaches the ping handler, and returns the calls up to the marker.
    QStringList callsFor(const QByteArray& datagram) {
        calls.log.clear();
        board.send(datagram);
        const QByteArray marker(20, '~');
        board.send(marker);
        const QString markerCall = "ping:" + QString::fromLatin1(marker.toHex());
        EXPECT_TRUE(QTest::qWaitFor([&] { return calls.log.contains(markerCall); }, kWaitMs));
        QStringList before = calls.log;
        before.removeAll(markerCall);
        return before;
    }

    qint64 clockMs = 1'700'000'000'000;
    BoardEnd board;
    std::unique_ptr<JoystickHandler> joystick;
    std::unique_ptr<CrossfireClient> client;
    Calls calls;
};

QByteArray repeated(const char* pair) { return QByteArray::fromHex(pair).repeated(16); }

// A generic report whose axes all carry one raw 11-bit value.
std::vector<std::uint8_t> reportOfRaw(int raw, int axes = 16) {
    std::vector<std::uint8_t> r(3, 0);
    for (int i = 0; i < axes; ++i) {
        r.push_back(static_cast<std::uint8_t>(raw & 0xFF));
        r.push_back(static_cast<std::uint8_t>(raw >> 8));
    }
    return r;
}

// The joystick's channels travel as CRSF values, 16 little-endian words in
// a 32-byte datagram; none go before the first report.
TEST_F(CrossfireTest, ChannelPacketsCarryTheJoystick) {
    fakehid::plug({.path = "/dev/hidraw0", .product = L"Tarvex Test Joystick"});
    client->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.log.contains("connected:Tarvex Test Joystick"); }, kWaitMs));
    // Connected since before the first 500 ms tick, without a report.
    EXPECT_EQ(client->rcPacketsSent(), 0u);

    const struct {
        int raw;
        int axes;
        QByteArray packet;
    } cases[] = {
        {1024, 16, repeated("df03")},  // centre: 991
        {0, 16, repeated("ac00")},     // -32767: 172
        {2047, 16, repeated("1307")},  // 32767: 1811
        {2047, 3, QByteArray::fromHex("130713071307") + repeated("ac00").left(26)},
    };
    bool first = true;
    for (const auto& c : cases) {
        fakehid::sendReport("/dev/hidraw0", reportOfRaw(c.raw, c.axes));
        ASSERT_TRUE(board.waitFor([&](const QByteArray& d) { return d == c.packet; })) << c.raw;
        if (first) {
            EXPECT_EQ(board.received().first().data(), c.packet) << "a packet went before the first report";
            first = false;
        }
        const auto decoded = boardsim::rcChannels(bytes(c.packet));
        ASSERT_TRUE(decoded);
        EXPECT_EQ((*decoded)[0], c.raw == 1024 ? 991 : c.raw == 0 ? 172 : 1811);
    }
    for (const QNetworkDatagram& d : board.received()) {
        EXPECT_EQ(d.data().size(), kRcPacketSize);
        EXPECT_EQ(d.destinationPort(), board.port());
    }
    EXPECT_EQ(quint64(board.received().size()), client->rcPacketsSent());
}

// Unplugged: the lost handler once at a 500 ms tick, no more packets;
// plugged again: the connected handler once, packets again.
TEST_F(CrossfireTest, JoystickComesAndGoes) {
    fakehid::plug({.path = "/dev/hidraw0", .product = L"Tarvex Test Joystick"});
    client->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !calls.log.isEmpty(); }, kWaitMs));
    fakehid::sendReport("/dev/hidraw0", reportOfRaw(1024));
    ASSERT_TRUE(board.waitFor([](const QByteArray& d) { return d.size() == kRcPacketSize; }));

    fakehid::unplug("/dev/hidraw0");
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.log.contains("lost"); }, kWaitMs));
    const quint64 sentAtLoss = client->rcPacketsSent();

    fakehid::plug({.path = "/dev/hidraw0", .product = L"Tarvex Test Joystick"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.log.size() == 3; }, kWaitMs));
    EXPECT_EQ(calls.log, QStringList({"connected:Tarvex Test Joystick", "lost", "connected:Tarvex Test Joystick"}));
    EXPECT_EQ(client->rcPacketsSent(), sentAtLoss) << "no packets while the new device has sent nothing";
    fakehid::sendReport("/dev/hidraw0", reportOfRaw(0));
    EXPECT_TRUE(board.waitFor([](const QByteArray& d) { return d == repeated("ac00"); }));
}

// Each reply kind to its handler, first rule that applies: "MAVL" always
// (never falling through), "DETR" and "DETS" while their handler is set,
// then any 20-byte datagram as a ping reply; everything else dropped.
TEST_F(CrossfireTest, RepliesGoToTheirHandlers) {
    client->start();
    introduce();
    const QByteArray frame = QByteArray::fromHex("fd090000000101000000050000000203d1040332af");
    const QByteArray twentyDetr = QByteArray("DETR") + QByteArray(16, 'x');
    const QByteArray twentyMavl = QByteArray("MAVL") + QByteArray(16, 'x');
    const QByteArray ping = qbytes(boardsim::pingReply(bytes(requestBytes(123456789, 7)), {12.9f, 48.7f}));
    enum Unset { None = 0, NoDetections = 1, NoState = 2, NoMavlink = 4 };
    const struct {
        const char* name;
        QByteArray datagram;
        int unset;
        QStringList expected;
    } cases[] = {
        {"MAVL and a frame", qbytes(boardsim::mavlinkReply(bytes(frame))), None,
         {"mavlink:" + QString::fromLatin1(frame.toHex())}},
        {"MAVL alone", "MAVL", None, {"mavlink:"}},
        {"20-byte MAVL without its handler is dropped", twentyMavl, NoMavlink, {}},
        {"DETR empty array", "DETR[]", None, {"detections:[]"}},
        {"DETR object", "DETR{\"x\":1}", None, {"detections:[]"}},
        {"DETR not JSON", "DETRnot json", None, {"detections:[]"}},
        {"DETR boxes",
         qbytes(boardsim::detectionsReply({{0.1, 0.2, 0.3, 0.4, 0.9, 2}, {0.5, 0.5, 0.1, 0.1, 0.75, 9},
                                           {0, 0, 1, 1, 0.5, -1}})),
         None,
         {"detections:[0.1 0.2 0.3 0.4 car 0.9;0.5 0.5 0.1 0.1 ? 0.75;0 0 1 1 ? 0.5]"}},
        {"DETR element without c, with a fraction c, not an object",
         "DETR[{\"x\":0.25,\"conf\":0.5},{\"c\":2.5},7,{\"x\":\"text\",\"c\":8}]", None,
         {"detections:[0.25 0 0 0 person 0.5;0 0 0 0 person 0;0 0 0 0 person 0;0 0 0 0 boat 0]"}},
        {"DETR with a confidence beyond float", "DETR[{\"conf\":1e300}]", None,
         {"detections:[0 0 0 0 person 3.40282e+38]"}},
        {"20-byte DETR with its handler", twentyDetr, None, {"detections:[]"}},
        {"20-byte DETR without its handler is a ping", twentyDetr, NoDetections,
         {"ping:" + QString::fromLatin1(twentyDetr.toHex())}},
        {"DETS 1", "DETS1", None, {"state:1:49"}},
        {"DETS alone", "DETS", None, {"state:1:0"}},
        {"DETS Latin-1", QByteArray("DETS\xe9", 5), None, {"state:1:233"}},
        {"DETS without its handler, 5 bytes, dropped", "DETS1", NoState, {}},
        {"ping reply", ping, None, {"ping:" + QString::fromLatin1(ping.toHex())}},
        {"19 bytes dropped", QByteArray(19, 'p'), None, {}},
        {"21 bytes dropped", QByteArray(21, 'p'), None, {}},
        {"an RC packet's size dropped", QByteArray(32, 'p'), None, {}},
        {"empty datagram dropped", QByteArray(), None, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls.install(*client);
        if (c.unset & NoDetections) client->detectionsHandler = nullptr;
        if (c.unset & NoState) client->detectionStateHandler = nullptr;
        if (c.unset & NoMavlink) client->mavlinkHandler = nullptr;
        EXPECT_EQ(callsFor(c.datagram), c.expected);
    }
}

// Replies count only from the target address and port: the same bytes
// from another loopback address, or from the target's address on another
// port, reach no handler.
TEST_F(CrossfireTest, RepliesFromElsewhereAreDropped) {
    client->start();
    introduce();
    const auto clientPort = static_cast<quint16>(client->udpSocket->localPort());
    auto otherAddress = randomLoopbackSocket();
    QUdpSocket otherPort;
    ASSERT_TRUE(otherAddress);
    ASSERT_TRUE(otherPort.bind(QHostAddress(board.host()), 0));
    const QByteArray replies[] = {"MAVL\xfe", "DETR[]", "DETS1", QByteArray(20, 'p')};
    calls.log.clear();
    for (QUdpSocket* stranger : {otherAddress.get(), &otherPort})
        for (const QByteArray& r : replies) stranger->writeDatagram(r, QHostAddress::LocalHost, clientPort);
    // The target's own marker, sent after them, arrives after them.
    EXPECT_EQ(callsFor("DETS2"), QStringList({"state:1:50"}));
}

// The main window's ping goes out on the client's socket to the target; the
// board echoes it with its load and temperature, which come back as whole
// numbers whatever floats the board sent.
TEST_F(CrossfireTest, PingRoundTrip) {
    client->start();
    const struct {
        float cpu, temperature;
        int cpuInt, temperatureInt;
    } cases[] = {
        {12.9f, 48.7f, 12, 48},
        {-0.5f, -12.99f, 0, -12},
        {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0,
         std::numeric_limits<int>::max()},
        {3e9f, -3e9f, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()},
    };
    quint32 seq = 0;
    for (const auto& c : cases) {
        boardsim::BoardReplies boardSide;
        boardSide.health = {c.cpu, c.temperature};
        const qint64 sent = 1'700'000'000'123 + seq;
        client->udpSocket->writeDatagram(requestBytes(sent, ++seq), client->targetAddress,
                                         static_cast<quint16>(client->targetPort));
        ASSERT_TRUE(board.waitFor([&](const QByteArray& d) { return d == requestBytes(sent, seq); }));
        calls.log.clear();
        for (const auto& reply : boardSide.answer(bytes(board.lastFrom().data()))) board.send(qbytes(reply));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !calls.log.isEmpty(); }, kWaitMs));
        const auto reply = parsePingReply(QByteArray::fromHex(calls.log.first().mid(5).toLatin1()));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->sentMs, sent);
        EXPECT_EQ(reply->seq, seq);
        EXPECT_EQ(reply->cpuPercent(), c.cpuInt) << c.cpu;
        EXPECT_EQ(reply->temperatureC(), c.temperatureInt) << c.temperature;
    }
    EXPECT_FALSE(parsePingReply(QByteArray(19, 0)));
    EXPECT_FALSE(parsePingReply(QByteArray(21, 0)));
    // The main window's request, byte by byte.
    EXPECT_EQ(pingRequest(0x0102030405060708, 0x0A0B0C0D), QByteArray::fromHex("08070605040302010d0c0b0a"));
    EXPECT_EQ(pingRequest(-2, 255), QByteArray::fromHex("feffffffffffffffff000000"));
}

// The socket is on the loopback when the target is (the bridge): no other
// host can reach it. Towards a board on the LAN it must take that
// family's addresses.
TEST(CrossfireSocket, BindsTheLoopbackForALoopbackTarget) {
    fakehid::reset();
    JoystickHandler joystick;
    const struct {
        QString target;
        QHostAddress bound;
    } cases[] = {
        {"127.0.0.1", QHostAddress(QHostAddress::LocalHost)},
        {"127.31.4.1", QHostAddress(QHostAddress::LocalHost)},
        {"::1", QHostAddress(QHostAddress::LocalHostIPv6)},
        {"192.0.2.10", QHostAddress(QHostAddress::AnyIPv4)},
    };
    for (const auto& c : cases) {
        CrossfireClient client(c.target, 8080, &joystick);
        quint16 opened = 0;
        QObject::connect(&client, &CrossfireClient::socketOpened, [&](quint16 port) { opened = port; });
        client.start();
        ASSERT_NE(client.udpSocket, nullptr);
        if (client.udpSocket->state() != QAbstractSocket::BoundState && c.target == "::1") continue;  // no IPv6 here
        EXPECT_EQ(client.udpSocket->localAddress(), c.bound) << c.target.toStdString();
        EXPECT_EQ(opened, client.udpSocket->localPort()) << c.target.toStdString();
        client.stop();
    }
}

TEST(PingReply, TruncationOfAnyDouble) {
    const struct {
        double v;
        int expected;
    } cases[] = {
        {0.0, 0},
        {12.9, 12},
        {-12.9, -12},
        {2147483647.9, 2147483647},
        {2147483648.0, 2147483647},
        {-2147483648.5, -2147483647 - 1},
        {1e300, 2147483647},
        {-std::numeric_limits<double>::infinity(), -2147483647 - 1},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(truncateToInt(c.v), c.expected) << c.v;
}

// "DET" switches the board's detection and the board answers with its
// state; without a socket nothing is sent.
TEST_F(CrossfireTest, RemoteDetectionSwitch) {
    LogCapture log;
    client->setRemoteDetection(true);  // not started: no socket, nothing
    EXPECT_FALSE(log.has("tarvex.crossfire", "info", "Детекция на борту: включена"));
    client->start();
    boardsim::BoardReplies boardSide;
    for (bool on : {true, false}) {
        client->setRemoteDetection(on);
        const QByteArray command = detectionSwitchCommand(on);
        EXPECT_EQ(command, QByteArray(on ? "DET\x01" : "DET\x00", 4));
        ASSERT_TRUE(board.waitFor([&](const QByteArray& d) { return d == command; }));
        calls.log.clear();
        for (const auto& reply : boardSide.answer(bytes(command))) board.send(qbytes(reply));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !calls.log.isEmpty(); }, kWaitMs));
        EXPECT_EQ(calls.log, QStringList({on ? "state:1:49" : "state:1:48"}));
    }
    EXPECT_TRUE(log.has("tarvex.crossfire", "info", "Детекция на борту: включена"));
    EXPECT_TRUE(log.has("tarvex.crossfire", "info", "Детекция на борту: выключена"));
}

// A joystick whose every read takes 8 ms, as a busy HID stack can make it.
class SlowJoystick : public JoystickHandler {
public:
    JoystickChannels getState() const override {
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
        return JoystickHandler::getState();
    }
};

// The schedule is absolute: each packet is due a whole period after the
// one before was due, not after the last send ended. With sends that take
// 8 ms, 100 periods span 2.0 s within one period; a sender that slept 20 ms
// after each send would take 2.8 s. The times are the kernel's, taken as
// each packet reached the receiving socket, so neither the test thread's
// nor the receiver's waits count. A stall of the whole machine (a virtual
// one loses its cores now and then) makes the sender skip slots, so the
// check is on any 100 periods in a row, waited for.
TEST(CrossfireSchedule, SendsThatTakeTimeKeepTheAbsoluteSchedule) {
    fakehid::reset();
    orvix::test::PeerSocket receiver;
    std::uint32_t address = 0;
    std::string error;
    ASSERT_TRUE(receiver.bindRandomLoopback(0, address, error)) << error;
    fakehid::plug({.path = "/dev/hidraw-slow", .product = L"Slow Joystick"});
    SlowJoystick joystick;
    qint64 clockMs = 1'700'000'000'000;
    joystick.setClock([&] { return clockMs += 2000; });
    CrossfireClient client(QHostAddress(address).toString(), receiver.local().Port, &joystick);
    client.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return joystick.isConnected(); }, kWaitMs));
    fakehid::sendReport("/dev/hidraw-slow", reportOfRaw(1024));

    constexpr std::size_t kPeriods = 100;
    constexpr double kWantMs = kPeriods * 20.0;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    orvix::Bytes datagram;
    orvix::Endpoint from;
    double closestMs = 0;
    const bool held = QTest::qWaitFor(
        [&] {
            std::chrono::steady_clock::time_point at;
            while (receiver.receive(datagram, from, at)) {
                if (datagram.size() != std::size_t(kRcPacketSize)) continue;
                arrivals.push_back(at);
                if (arrivals.size() <= kPeriods) continue;
                const double spanMs =
                    std::chrono::duration<double, std::milli>(arrivals.back() - arrivals[arrivals.size() - 1 - kPeriods])
                        .count();
                if (closestMs == 0 || std::abs(spanMs - kWantMs) < std::abs(closestMs - kWantMs)) closestMs = spanMs;
                if (std::abs(spanMs - kWantMs) <= 20.0) return true;
            }
            return false;
        },
        3 * kWaitMs);
    client.stop();
    EXPECT_TRUE(held) << "over " << arrivals.size() << " packets, " << kPeriods
                      << " periods in a row spanned at closest " << closestMs << " ms";
}

// start and stop: a second start changes nothing, a start after stop binds
// a new socket; stop on a client that never started only logs; a handler
// may stop the client from within a reply.
TEST_F(CrossfireTest, StartAndStop) {
    LogCapture log;
    client->stop();
    EXPECT_TRUE(log.has("tarvex.crossfire", "info", "Client stopped"));
    EXPECT_EQ(client->udpSocket, nullptr);

    client->start();
    QUdpSocket* first = client->udpSocket;
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->localPort(), 0);
    EXPECT_TRUE(log.has("tarvex.crossfire", "info",
                        QStringLiteral("Client started, target: %1:%2").arg(board.host()).arg(board.port())));
    client->start();
    EXPECT_EQ(client->udpSocket, first);

    introduce();
    client->mavlinkHandler = [this](const QByteArray&) { client->stop(); };
    board.send("MAVL");
    board.send("MAVL");
    ASSERT_TRUE(QTest::qWaitFor([&] { return client->udpSocket == nullptr; }, kWaitMs));

    client->start();
    ASSERT_NE(client->udpSocket, nullptr);
    EXPECT_NE(client->udpSocket->localPort(), 0);
    introduce();
    EXPECT_EQ(callsFor("DETS3"), QStringList({"state:1:51"}));
}

}  // namespace
