// The station link's stream layer as the engine hands it the boards'
// datagrams: the dispatch by stream byte, the "SETS" bitrate ceiling, the
// control fan-out to the local bridge ports, the video forward with its RTP
// sequence and loss counters, and the bitrate hint that the counters feed.
// The link has no engine (its sends to the boards are skipped); its bridge
// ports and its video port are loopback sockets of this program.
//
// The input is a run of at most 48 steps, each an operation byte and its
// arguments:
//   0  board b (1 byte), a 16-bit length and the datagram's bytes;
//   1  the clock moves by a signed 16-bit number of ms (the wall clock may
//      go back);
//   2  board b becomes the active one (4: none);
//   3  one poll of the hint with the registration given (1 byte);
//   4  bridge port p (1 byte) is mapped to board b (1 byte; 4: unmapped);
//   5  bridge port p is heard from now;
//   6  a burst of video from board b: count, first sequence number (16
//      bits), sequence step, size and ms between packets (1 byte each).
//
// What must hold: a datagram of fewer than 2 bytes or of an unknown stream
// changes nothing and reaches nobody; a control datagram is signalled once,
// whole, and reaches exactly the bridge ports that were heard from within
// 15000 ms and whose board (their mapping, else the active one) sent it;
// telemetry is signalled once exactly when it is the active board's; video
// from the active board is forwarded whole, and from others is not; the
// counters count exactly the active board's packets of 12 bytes or more,
// their bytes, never a negative or a wrapped loss, and a sequence number
// within 16 bits; the ceiling stays within 300..50000 and changes only on
// "SETS"; a hint is never above the ceiling, never 0 or less, never within
// 2000 ms of the last one, never sent while unregistered or without an
// active board, and from a lossy window never below 300.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <QByteArray>
#include <QCoreApplication>
#include <QHash>
#include <QList>
#include <QObject>

#include "fuzz/fuzz_check.h"
#include "fuzz/quiet_qt.h"
#include "fuzz/restarting.h"
#include "fuzz/stop_at_exit.h"
#include "overlay/protocol/wire.h"
#include "station/base/local_ports.h"
#include "station/link/orvix_link.h"
#include "tests/station/link/link_test_access.h"

namespace {

using Access = OrvixLinkTestAccess;

constexpr std::array<quint64, 3> kBoards = {0x02AABBCCDD01, 0x02AABBCCDD02, 0x02AABBCCDD03};
constexpr qint64 kStartMs = 1767000000000;
constexpr qint64 kPortFreshMs = 15000;
constexpr qsizetype kMaxUdpPayload = 65507;

// A UDP socket on 127.0.0.1 that the link sends to.
struct Receiver {
    int fd = -1;
    quint16 port = 0;

    void open() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
        socklen_t length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
        // Room for a whole step's video.
        const int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    // The next datagram, waiting for it when asked to; nothing when none
    // comes.
    std::optional<QByteArray> next(bool wait) const {
        if (wait) {
            pollfd p{fd, POLLIN, 0};
            if (orvix::fuzz::pollRestarting(&p, 1, 10000) != 1) return std::nullopt;
        }
        static char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return QByteArray(buffer, n);
    }
    void drain() const {
        while (next(false)) {
        }
    }
};

struct Signals {
    int control = 0;
    quint64 controlFrom = 0;
    QByteArray controlBytes;
    int telemetry = 0;
    QByteArray telemetryBytes;
};

struct World {
    OrvixLink* link = nullptr;
    std::array<Receiver, 3> bridge;
    Receiver video;
    Signals seen;
};

World* g_world = nullptr;

// The session's state as the link should see it.
struct Model {
    qint64 now = kStartMs;
    quint64 active = 0;
    bool connected = false;
    // A port's last note; gone once a control datagram found it stale.
    std::array<std::optional<qint64>, 3> heard;
    std::array<quint64, 3> mapped{};
    // Counted since the window opened or the board was chosen.
    qint64 packets = 0, bytes = 0;
    bool seenSequence = false;
};

// No datagram beyond those expected reached a port of this program.
void expectNoMore() {
    for (const Receiver& r : g_world->bridge) FUZZ_CHECK(!r.next(false));
    FUZZ_CHECK(!g_world->video.next(false));
}

void expectDelivered(const Receiver& r, const QByteArray& payload) {
    // A datagram too large for UDP is lost on the way; the link ignores it.
    if (payload.size() > kMaxUdpPayload) return;
    const std::optional<QByteArray> got = r.next(true);
    FUZZ_CHECK(got.has_value());
    FUZZ_CHECK(*got == payload);
}

// One datagram from the board; unless a burst is under way, it also checks
// that nothing beyond the expected reached this program's ports.
void datagram(Model& m, quint64 from, const QByteArray& data, bool inBurst = false) {
    OrvixLink& link = *g_world->link;
    const Signals before = g_world->seen;
    const Access::Video video = Access::video(link);
    const int ceiling = Access::hint(link).maxBitrate;

    Access::deliver(link, from, data);

    const Access::Video after = Access::video(link);
    const int newCeiling = Access::hint(link).maxBitrate;
    FUZZ_CHECK(newCeiling >= 300 && newCeiling <= 50000);
    const auto stream = data.size() >= 2 ? static_cast<quint8>(data[0]) : 0;
    const QByteArray payload = data.mid(1);
    if (stream != 1 || !payload.startsWith("SETS")) FUZZ_CHECK(newCeiling == ceiling);
    if (stream != 2) {
        FUZZ_CHECK(after.packets == video.packets && after.bytes == video.bytes && after.lost == video.lost &&
                   after.expectedSeq == video.expectedSeq);
    }

    Signals& seen = g_world->seen;
    switch (stream) {
    case 1: {
        FUZZ_CHECK(seen.control == before.control + 1 && seen.controlFrom == from && seen.controlBytes == payload);
        FUZZ_CHECK(seen.telemetry == before.telemetry);
        for (std::size_t i = 0; i < m.heard.size(); ++i) {
            if (m.heard[i] && m.now - *m.heard[i] > kPortFreshMs) m.heard[i].reset();
            const quint64 board = m.mapped[i] ? m.mapped[i] : m.active;
            if (m.heard[i] && board == from) expectDelivered(g_world->bridge[i], payload);
        }
        break;
    }
    case 2:
        FUZZ_CHECK(seen.control == before.control && seen.telemetry == before.telemetry);
        if (from == m.active) {
            expectDelivered(g_world->video, payload);
            if (payload.size() >= 12) {
                ++m.packets;
                m.bytes += payload.size();
                m.seenSequence = true;
                const int seq = (static_cast<quint8>(payload[2]) << 8) | static_cast<quint8>(payload[3]);
                // Ahead: the next one expected; late or repeated: unchanged.
                FUZZ_CHECK(after.expectedSeq == (seq + 1) % 65536 || after.expectedSeq == video.expectedSeq);
                FUZZ_CHECK(after.lost >= video.lost && after.lost - video.lost < 32768);
                FUZZ_CHECK(after.lastRtpMs == m.now);
            }
        }
        FUZZ_CHECK(after.packets == m.packets && after.bytes == m.bytes);
        FUZZ_CHECK(after.expectedSeq >= (m.seenSequence ? 0 : -1) && after.expectedSeq < 65536);
        FUZZ_CHECK(after.lost >= 0);
        break;
    case 3:
        FUZZ_CHECK(seen.control == before.control);
        if (from == m.active) {
            FUZZ_CHECK(seen.telemetry == before.telemetry + 1 && seen.telemetryBytes == payload);
        } else {
            FUZZ_CHECK(seen.telemetry == before.telemetry);
        }
        break;
    default:
        // Too short, an unknown stream, or stream 4 for the SSH tunnel,
        // which signals nothing here.
        FUZZ_CHECK(seen.control == before.control && seen.telemetry == before.telemetry);
        break;
    }
    if (!inBurst) expectNoMore();
}

void pollHint(Model& m, bool connected) {
    OrvixLink& link = *g_world->link;
    m.connected = connected;
    Access::setConnected(link, connected);
    const Access::Hint before = Access::hint(link);
    const Access::Video video = Access::video(link);
    Access::bcrTick(link, m.now);
    const Access::Hint after = Access::hint(link);
    const Access::Video counters = Access::video(link);
    FUZZ_CHECK(after.maxBitrate == before.maxBitrate);
    if (before.windowStart == 0) {
        FUZZ_CHECK(after.windowStart == m.now && after.current == before.current);
        return;
    }
    const bool closed = after.windowStart != before.windowStart;
    if (closed) {
        FUZZ_CHECK(after.windowStart == m.now);
        FUZZ_CHECK(counters.packets == 0 && counters.bytes == 0 && counters.lost == 0);
        m.packets = m.bytes = 0;
    } else {
        FUZZ_CHECK(counters.packets == video.packets && counters.lost == video.lost);
    }
    if (after.current != before.current || after.lastHintMs != before.lastHintMs) {
        FUZZ_CHECK(closed && m.connected && m.active != 0 && video.packets >= 20);
        FUZZ_CHECK(after.lastHintMs == m.now && m.now - before.lastHintMs >= 2000);
        FUZZ_CHECK(after.current > 0 && after.current <= after.maxBitrate);
        const bool lossy = video.lost * 100.0 / double(video.packets + video.lost) > 3.0;
        if (lossy) FUZZ_CHECK(after.current >= 300);
    }
}

void chooseBoard(Model& m, quint64 board) {
    g_world->link->setActivePeer(board);
    m.active = board;
    m.packets = m.bytes = 0;
    m.seenSequence = false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    orvix::fuzz::startQuietQtApp(argc, argv);
    g_world = new World;
    for (Receiver& r : g_world->bridge) r.open();
    g_world->video.open();
    LocalPorts ports = localPorts();
    ports.video = g_world->video.port;
    // The link is never started: nothing binds the bridge port.
    ports.bridge = 0;
    setLocalPorts(ports);
    g_world->link = OrvixLink::instance();
    QObject::connect(g_world->link, &OrvixLink::controlDatagramReceived, [](quint64 from, const QByteArray& bytes) {
        ++g_world->seen.control;
        g_world->seen.controlFrom = from;
        g_world->seen.controlBytes = bytes;
    });
    QObject::connect(g_world->link, &OrvixLink::telemetryReceived, [](const QByteArray& bytes) {
        ++g_world->seen.telemetry;
        g_world->seen.telemetryBytes = bytes;
    });
    orvix::fuzz::stopAtExit([] { Access::stopBridge(*g_world->link); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    OrvixLink& link = *g_world->link;
    Access::reset(link);
    // The bridge answers only the station's own clients, from its socket:
    // the three receivers are registered ones.
    if (!Access::startBridge(link)) std::abort();
    for (const Receiver& r : g_world->bridge) link.addBridgeClient(r.port);
    // The video receiver stands for the video widget's held socket.
    link.setVideoReceiver(g_world->video.port);
    for (const Receiver& r : g_world->bridge) r.drain();
    g_world->video.drain();
    Model m;
    Access::setClock(link, [&m] { return m.now; });
    const auto board = [](std::uint8_t b) -> quint64 { return b % 4 < 3 ? kBoards[b % 4] : 0; };

    orvix::Reader input(data, size);
    for (int step = 0; step < 48 && input.remaining() >= 1; ++step) {
        const std::uint8_t op = input.u8() % 7;
        switch (op) {
        case 0: {
            const std::uint8_t b = input.u8();
            const std::size_t length = std::min<std::size_t>(input.u16(), input.remaining());
            const orvix::Bytes bytes = input.fixed(length);
            if (!input.ok()) break;
            // The engine never delivers a datagram from no board.
            const quint64 from = kBoards[b % 3];
            datagram(m, from, QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
            break;
        }
        case 1:
            m.now += static_cast<std::int16_t>(input.u16());
            break;
        case 2:
            chooseBoard(m, board(input.u8()));
            break;
        case 3:
            pollHint(m, input.u8() & 1);
            break;
        case 4: {
            const std::size_t port = input.u8() % 3;
            const quint64 target = board(input.u8());
            if (!input.ok()) break;
            link.setSenderTarget(g_world->bridge[port].port, target);
            m.mapped[port] = target;
            break;
        }
        case 5: {
            const std::size_t port = input.u8() % 3;
            if (!input.ok()) break;
            Access::notePort(link, g_world->bridge[port].port, m.now);
            m.heard[port] = m.now;
            break;
        }
        case 6: {
            const quint64 from = kBoards[input.u8() % 3];
            const int count = input.u8() % 65;
            std::uint16_t seq = input.u16();
            const std::uint8_t seqStep = input.u8();
            const int packetSize = input.u8();
            const std::uint8_t spacing = input.u8();
            if (!input.ok()) break;
            for (int i = 0; i < count; ++i) {
                QByteArray packet(1 + packetSize, '\0');
                packet[0] = 2;
                packet[1] = char(0x80);
                if (packetSize >= 4) {
                    packet[3] = char(seq >> 8);
                    packet[4] = char(seq & 0xFF);
                }
                datagram(m, from, packet, true);
                seq = static_cast<std::uint16_t>(seq + seqStep);
                m.now += spacing;
            }
            expectNoMore();
            break;
        }
        }
        if (!input.ok()) break;
    }
    Access::setClock(link, nullptr);
    return 0;
}
