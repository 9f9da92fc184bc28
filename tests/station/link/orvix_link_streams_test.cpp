// The stream layer: real boards' video, telemetry and control datagrams
// through the engine to their places, the RTP loss counting on the link's
// clock, and the hint ceiling the boards' settings set.
#include <QNetworkDatagram>
#include <QSignalSpy>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/peers/board/h264_rtp_sequence.h"
#include "tests/peers/board/mavlink_heartbeat.h"
#include "tests/peers/board/stream_feed.h"
#include "tests/station/link/link_fixture.h"

namespace tarvex::test {
namespace {

QByteArray qbytes(const orvix::Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

QList<QByteArray> drain(QUdpSocket& socket, QList<QByteArray>& into) {
    while (socket.hasPendingDatagrams()) into.append(socket.receiveDatagram().data());
    return into;
}

// The video leaves from one socket on 127.0.0.1 that no other socket can
// share: the port the video pipeline takes as the link's. A socket bound
// with address reuse, as a stranger would to send from it, is refused.
TEST_F(LinkFixture, VideoLeavesFromItsOwnUnsharedSocket) {
    startCoordinator();
    ASSERT_TRUE(startLink());
    LinkBoard& a = addBoard("forward-board", "A");
    ASSERT_TRUE(reach(a));
    link.setActivePeer(a.id);
    const quint16 forward = link.videoForwardPort();
    ASSERT_NE(forward, 0);
    EXPECT_EQ(Access::videoSocketAddress(link), QHostAddress(QHostAddress::LocalHost));
    ASSERT_TRUE(a.send(link.ownMac(), 2, qbytes(orvix::test::H264RtpSequence().next())));
    ASSERT_TRUE(waitUntil([&] { return videoSink.hasPendingDatagrams(); }));
    const QNetworkDatagram datagram = videoSink.receiveDatagram();
    EXPECT_EQ(datagram.senderAddress(), QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(datagram.senderPort(), forward);

    for (const quint32 address : {quint32(INADDR_LOOPBACK), quint32(INADDR_ANY)}) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(forward);
        at.sin_addr.s_addr = htonl(address);
        EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << "address " << address;
        ::close(fd);
    }
}

// The video goes only to the port the station's video widget holds: with
// none named (its bind was refused, or it has gone), whoever has the video
// port gets nothing, while the packets are still counted.
TEST_F(LinkFixture, VideoGoesOnlyToTheStationsHeldSocket) {
    constexpr quint64 kBoard = 0xA1;
    link.setActivePeer(kBoard);
    const QByteArray datagram = QByteArray(1, 2) + qbytes(orvix::test::H264RtpSequence().next());
    link.setVideoReceiver(0);
    Access::deliver(link, kBoard, datagram);
    EXPECT_EQ(Access::video(link).packets, 1);

    QUdpSocket held;
    ASSERT_TRUE(held.bind(QHostAddress(QHostAddress::LocalHost), 0, QAbstractSocket::DontShareAddress));
    link.setVideoReceiver(held.localPort());
    Access::deliver(link, kBoard, datagram);
    ASSERT_TRUE(waitUntil([&] { return held.hasPendingDatagrams(); }));
    EXPECT_EQ(held.receiveDatagram().data(), datagram.mid(1));
    // A send on the loopback is in the receiver's queue when it returns.
    EXPECT_FALSE(videoSink.hasPendingDatagrams()) << "the video went to a port the station does not hold";
    EXPECT_EQ(Access::video(link).packets, 2);
}

TEST_F(LinkFixture, StreamsFromBoardsReachTheirPlaces) {
    startCoordinator();
    ASSERT_TRUE(startLink());
    LinkBoard& a = addBoard("streams-board-a", "A");
    LinkBoard& b = addBoard("streams-board-b", "B");
    a.control->setSettingsDocument(orvix::test::ControlService::settingsDocument(1800));
    ASSERT_TRUE(reach(b));
    ASSERT_TRUE(reach(a));
    // The active board's settings answer set the hint's ceiling.
    EXPECT_EQ(Access::hint(link).maxBitrate, 1800);
    link.setActivePeer(a.id);
    const quint64 station = link.ownMac();

    // Video: the active board's RTP packets go to the video port byte for
    // byte and in order; another board's are dropped.
    orvix::test::H264RtpSequence video;
    std::vector<orvix::Bytes> sent;
    for (int i = 0; i < 6; ++i) sent.push_back(video.next());
    orvix::test::StreamFeed feed(a.board->streamSink(station, 2), std::chrono::microseconds(200),
                                 [&, i = std::size_t{0}]() mutable -> std::optional<orvix::Bytes> {
                                     if (i == sent.size()) return std::nullopt;
                                     return sent[i++];
                                 });
    QList<QByteArray> forwarded;
    ASSERT_TRUE(waitUntil([&] { return drain(videoSink, forwarded).size() == 6; }));
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(forwarded[static_cast<qsizetype>(i)], qbytes(sent[i])) << i;
    EXPECT_EQ(Access::video(link).packets, 6);

    // A board's datagrams arrive in order: a control message after the
    // others shows that the link has handled them.
    QSignalSpy control(&link, &OrvixLink::controlDatagramReceived);
    int markers = 0;
    auto handledAllFrom = [&](const LinkBoard& board) {
        const QByteArray marker = "marker-" + QByteArray::number(++markers);
        if (!board.send(station, 1, marker)) return false;
        return waitUntil([&] {
            for (const QList<QVariant>& args : control)
                if (args[0].toULongLong() == board.id && args[1].toByteArray() == marker) return true;
            return false;
        });
    };
    ASSERT_TRUE(b.send(station, 2, qbytes(orvix::test::H264RtpSequence().next())));
    ASSERT_TRUE(handledAllFrom(b));
    EXPECT_EQ(drain(videoSink, forwarded).size(), 6);
    EXPECT_EQ(Access::video(link).packets, 6);

    // Telemetry: signalled from the active board only.
    QSignalSpy telemetry(&link, &OrvixLink::telemetryReceived);
    ASSERT_TRUE(b.send(station, 3, qbytes(orvix::test::mavlinkHeartbeat(1))));
    ASSERT_TRUE(a.send(station, 3, qbytes(orvix::test::mavlinkHeartbeat(2, true))));
    ASSERT_TRUE(handledAllFrom(b));
    ASSERT_TRUE(handledAllFrom(a));
    ASSERT_EQ(telemetry.count(), 1);
    EXPECT_EQ(telemetry[0][0].toByteArray(), qbytes(orvix::test::mavlinkHeartbeat(2, true)));

    // Control from any board is signalled, also with a single payload
    // byte; a bare stream byte and an unknown stream are not.
    control.clear();
    ASSERT_TRUE(a.board->sendDatagram(station, {1}));
    ASSERT_TRUE(a.board->sendDatagram(station, {9, 'x', 'y'}));
    ASSERT_TRUE(a.send(station, 1, "x"));
    ASSERT_TRUE(waitUntil([&] { return control.count() >= 1; }));
    ASSERT_TRUE(handledAllFrom(a));
    ASSERT_EQ(control.count(), 2);
    EXPECT_EQ(control[0][0].toULongLong(), a.id);
    EXPECT_EQ(control[0][1].toByteArray(), QByteArray("x"));
    EXPECT_EQ(telemetry.count(), 1);
    EXPECT_EQ(drain(videoSink, forwarded).size(), 6);
}

// The counting of missing RTP packets, fed as the engine's callback feeds
// it, on the link's clock.
TEST_F(LinkFixture, RtpLossIsCountedBySequenceNumber) {
    struct Packet {
        int seq;
        qint64 atMs;
        int size = 20;
    };
    struct Case {
        const char* name;
        std::vector<Packet> packets;
        qint64 lost;
        int expectedSeq;
        qint64 counted;
        qint64 resyncAtMs;  // time of the last restart of the tracking
    };
    const Case cases[] = {
        {"wrap", {{65534, 0}, {65535, 10}, {0, 20}, {1, 30}}, 0, 2, 4, 0},
        {"ahead over the wrap", {{65534, 0}, {3, 10}}, 4, 4, 2, 0},
        {"late packet", {{9, 0}, {5, 10}}, 0, 10, 2, 0},
        {"repeated packet", {{9, 0}, {10, 10}, {10, 20}}, 0, 11, 3, 0},
        {"gap restarts the tracking", {{100, 0}, {101, 1000}, {40000, 2501}}, 0, 40001, 3, 2501},
        {"1500 ms is no gap", {{100, 0}, {110, 1500}}, 9, 111, 2, 0},
        {"short packets are not counted", {{100, 0}, {150, 10, 11}, {101, 20}}, 0, 102, 2, 0},
        {"header alone is counted", {{100, 0}, {102, 10, 12}}, 1, 103, 2, 0},
        // A sender that restarts its numbering without a pause: far ahead
        // or far behind is no loss, and the next packet on the new
        // numbering restarts the tracking there.
        {"encoder restart far ahead", {{2389, 0}, {2390, 10}, {12929, 20}, {12930, 30}, {12931, 40}}, 0, 12932, 5, 30},
        {"encoder restart far behind", {{40000, 0}, {40001, 10}, {500, 20}, {501, 30}, {502, 40}}, 0, 503, 5, 30},
        {"loss after a restart counts", {{100, 0}, {20000, 10}, {20001, 20}, {20005, 30}}, 3, 20006, 4, 20},
        {"loss after a restart behind counts", {{30000, 0}, {100, 10}, {101, 20}, {104, 30}}, 2, 105, 4, 20},
        {"one stray packet far off", {{100, 0}, {20000, 10}, {101, 20}, {102, 30}}, 0, 103, 4, 0},
        {"two far packets not in a row", {{100, 0}, {20000, 10}, {30000, 20}, {30001, 30}}, 0, 30002, 4, 30},
        {"2999 ahead is loss", {{100, 0}, {3100, 10}}, 2999, 3101, 2, 0},
        {"3000 ahead is a restart", {{100, 0}, {3101, 10}, {3102, 20}}, 0, 3103, 3, 20},
        {"3000 ahead over the wrap", {{65000, 0}, {2465, 10}, {2466, 20}}, 0, 2467, 3, 20},
        {"100 behind is late", {{200, 0}, {101, 10}, {201, 20}}, 0, 202, 3, 0},
        {"101 behind is a restart", {{200, 0}, {100, 10}, {101, 20}}, 0, 102, 3, 20},
    };
    const quint64 board = 0x020000aa0001;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Access::reset(link);
        link.setVideoReceiver(videoSink.localPort());
        Access::setClock(link, [this] { return clockMs; });
        link.setActivePeer(board);
        const qint64 start = 7'000'000;
        qint64 bytes = 0;
        QList<QByteArray> sent;
        for (const Packet& p : c.packets) {
            clockMs = start + p.atMs;
            QByteArray rtp(p.size, '\0');
            rtp[0] = char(0x80);
            rtp[1] = char(96);
            rtp[2] = char(p.seq >> 8);
            rtp[3] = char(p.seq & 0xff);
            Access::deliver(link, board, QByteArray(1, char(2)) + rtp);
            if (p.size >= 12) bytes += p.size;
            sent.append(rtp);
        }
        const auto v = Access::video(link);
        EXPECT_EQ(v.lost, c.lost);
        EXPECT_EQ(v.expectedSeq, c.expectedSeq);
        EXPECT_EQ(v.packets, c.counted);
        EXPECT_EQ(v.bytes, bytes);
        // The first counted packet after choosing the board restarts the
        // tracking too.
        EXPECT_EQ(v.resyncMs, start + c.resyncAtMs);
        // Every packet is forwarded, counted or not.
        QList<QByteArray> forwarded;
        ASSERT_TRUE(waitUntil([&] { return drain(videoSink, forwarded).size() == sent.size(); }));
        EXPECT_EQ(forwarded, sent);
    }
    // Video from a board that is not active is neither counted nor forwarded.
    Access::reset(link);
    link.setVideoReceiver(videoSink.localPort());
    link.setActivePeer(board);
    Access::deliver(link, board + 1, QByteArray(1, char(2)) + QByteArray(20, 'v'));
    EXPECT_EQ(Access::video(link).packets, 0);
    Access::deliver(link, board, QByteArray(1, char(2)) + QByteArray(20, 'w'));
    QList<QByteArray> forwarded;
    ASSERT_TRUE(waitUntil([&] { return !drain(videoSink, forwarded).isEmpty(); }));
    EXPECT_EQ(forwarded, QList<QByteArray>{QByteArray(20, 'w')});
}

// The ceiling of the hint from "rtp_bitrate" in any board's settings.
TEST_F(LinkFixture, SettingsFromAnyBoardSetTheHintCeiling) {
    struct Case {
        const char* document;
        int ceiling;  // -1: unchanged
    };
    const Case cases[] = {
        {R"({"rtp_bitrate":2500})", 2500},     {R"({"rtp_bitrate":100})", 300},
        {R"({"rtp_bitrate":60000})", 50000},   {R"({"rtp_bitrate":300})", 300},
        {R"({"rtp_bitrate":50000})", 50000},   {R"({"rtp_bitrate":1e3})", 1000},
        {R"({"rtp_bitrate":0})", -1},          {R"({"rtp_bitrate":-5})", -1},
        {R"({"rtp_bitrate":2500.5})", -1},     {R"({"rtp_bitrate":"2500"})", -1},
        {R"({"rtp_fps":30})", -1},             {R"({"rtp_bitrate":2500)", -1},
        {R"([2500])", -1},                     {"", -1},
    };
    const quint64 active = 0x020000bb0001;
    const quint64 other = 0x020000bb0002;
    link.setActivePeer(active);
    QSignalSpy signalled(&link, &OrvixLink::controlDatagramReceived);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        Access::setMaxBitrate(link, 1234);
        const QByteArray message = QByteArray("SETS") + c.document;
        Access::deliver(link, other, QByteArray(1, char(1)) + message);
        EXPECT_EQ(Access::hint(link).maxBitrate, c.ceiling < 0 ? 1234 : c.ceiling);
        // Forwarded and signalled whatever its content.
        ASSERT_FALSE(signalled.isEmpty());
        EXPECT_EQ(signalled.takeLast()[1].toByteArray(), message);
    }
    // Only the board's own tag counts.
    Access::deliver(link, active, QByteArray("\x01" "SETX{\"rtp_bitrate\":900}"));
    EXPECT_EQ(Access::hint(link).maxBitrate, 1234);
}

}  // namespace
}  // namespace tarvex::test
