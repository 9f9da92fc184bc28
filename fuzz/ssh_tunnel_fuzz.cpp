// The station's SSH tunnel as a board's frames reach it: one local client
// on loopback becomes a channel to the chosen board, and the input is a run
// of at most 24 steps, each an operation byte, a 16-bit length and (for
// frames) the bytes:
//   0  a frame from the board;
//   1  the same from another device;
//   2  the clock moves on by length × 10 ms, then one pass of the timers;
//   3  the local client sends length bytes (at most 4096);
//   4  the local client reads what has reached it;
//   5  another local program connects (at most four do).
// A frame's channel id is taken relative to the channel: id 1 names it, the
// next ones the other programs' channels or none (the console's seeds read
// the same way).
//
// What must hold: every frame the tunnel sends is well formed, a kind the
// station may send, and goes to the board, save the resets that answer
// another device's frames for no channel; its Data frames carry the
// client's bytes in order, never more in flight than the board's window
// allows, and a resend repeats its frame exactly; its Acks name the next
// frame it expects and never offer more than its buffer; another device's
// frames for the channel change nothing; the client gets, in order, a
// prefix of the payloads of the board's Data frames that came in sequence;
// what waits for the client never exceeds the buffer; other programs'
// channels and the board's frames for them leave the client's channel
// alone; and a client that goes away takes its channel with it, with a
// reset to the board.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QFile>
#include <QString>
#include <QTcpSocket>

#include "fuzz/fuzz_check.h"
#include "fuzz/quiet_qt.h"
#include "fuzz/restarting.h"
#include "fuzz/scratch_dir.h"
#include "overlay/protocol/bytes.h"
#include "overlay/protocol/wire.h"
#include "station/base/app_dir.h"
#include "station/base/local_ports.h"
#include "station/board/ssh_frames.h"
#include "station/ssh/ssh_tunnel.h"
#include "tests/station/ssh/ssh_tunnel_test_access.h"

namespace {

using namespace orvix;
using Access = SshTunnelTestAccess;

constexpr quint64 kBoard = 0x02AABBCCDD01;
constexpr quint64 kStranger = 0x02AABBCCDD09;
constexpr qint64 kStartMs = 1767000000000;

// The client's bytes: each depends on its offset, so that a byte out of
// order or twice shows.
std::uint8_t clientByte(std::size_t offset) { return static_cast<std::uint8_t>(offset * 131 + 7); }

// What the tunnel should have done with the channel so far.
struct Model {
    qint64 now = kStartMs;
    quint32 id = 0;  // the channel's id, from its Open
    quint16 clientPort = 0;
    // Channels of other local programs' connections.
    std::set<quint32> others;
    bool live = false;
    bool resetSent = false;
    // Sent by the tunnel: every frame by seq, the client's bytes it carried.
    std::map<quint32, QByteArray> sentFrames;
    quint32 nextSeq = 1;
    Bytes carried;
    // The board's acknowledgements and window as the tunnel should keep them.
    bool openOk = false;
    quint32 acked = 0;
    quint32 window = 0;
    // Written by the client; what it got back; what the board sent in order.
    Bytes written;
    Bytes delivered;
    Bytes accepted;
};

struct World {
    SshTunnel* tunnel = nullptr;
    Model* model = nullptr;
};

World g;

// Payload bytes sent and not yet acknowledged.
qint64 inFlight(const Model& m) {
    qint64 bytes = 0;
    for (auto it = m.sentFrames.lower_bound(m.acked); it != m.sentFrames.end(); ++it)
        if (static_cast<quint8>(it->second.at(0)) == sshData) bytes += it->second.size() - qsizetype{sshDataHeaderSize};
    return bytes;
}

bool onSend(quint64 to, const QByteArray& frame) {
    Model& m = *g.model;
    SshFrame f;
    FUZZ_CHECK(parseSshFrame(reinterpret_cast<const std::uint8_t*>(frame.constData()), std::size_t(frame.size()), f) ==
               SshParse::Ok);
    FUZZ_CHECK(f.kind != sshOpenOk && f.kind != sshFin);
    if (to != kBoard) {
        // Only a frame for no channel is answered, and only with a reset.
        FUZZ_CHECK(to == kStranger && f.kind == sshRst && !(m.live && f.id == m.id));
        return true;
    }
    if (f.kind == sshOpen && f.id != m.id && !m.others.count(f.id)) {
        FUZZ_CHECK(f.number == 0);
        // Any local program may connect to the listener, and on a shared
        // machine one sometimes does: the channel of this input's client
        // is the one whose connection comes from the client's port.
        const QTcpSocket* socket = Access::socket(*g.tunnel, f.id);
        if (m.id != 0 || !socket || socket->peerPort() != m.clientPort) {
            m.others.insert(f.id);
            return true;
        }
        m.id = f.id;
        m.sentFrames[0] = frame;
        m.live = true;
        return true;
    }
    // Another program's channel, or a reset for no channel.
    if (m.others.count(f.id)) return true;
    if (m.id == 0 || f.id != m.id) {
        FUZZ_CHECK(f.kind == sshRst);
        return true;
    }
    switch (f.kind) {
    case sshOpen:
        FUZZ_CHECK(f.number == 0 && m.sentFrames[0] == frame);
        break;
    case sshData: {
        FUZZ_CHECK(m.openOk);
        FUZZ_CHECK(f.payloadLength >= 1 && f.payloadLength <= sshChunk);
        FUZZ_CHECK(f.number <= m.nextSeq);
        if (f.number < m.nextSeq) {
            FUZZ_CHECK(m.sentFrames.count(f.number) && m.sentFrames[f.number] == frame);
            break;
        }
        m.sentFrames[f.number] = frame;
        ++m.nextSeq;
        m.carried.insert(m.carried.end(), f.payload, f.payload + f.payloadLength);
        FUZZ_CHECK(m.carried.size() <= m.written.size());
        FUZZ_CHECK(std::equal(m.carried.begin(), m.carried.end(), m.written.begin()));
        FUZZ_CHECK(inFlight(m) <= qint64{m.window});
        break;
    }
    case sshRst:
        m.resetSent = true;
        break;
    case sshAck:
        FUZZ_CHECK(f.window <= sshBuf);
        if (Access::live(*g.tunnel, m.id)) FUZZ_CHECK(f.number == Access::channel(*g.tunnel, m.id).expected);
        break;
    default:
        break;
    }
    return true;
}

int connectClient(quint16 port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (const int error = orvix::fuzz::connectRestarting(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) {
        std::fprintf(stderr, "connect to the tunnel's port %u: %s\n", unsigned{port}, std::strerror(error));
        std::abort();
    }
    return fd;
}

// Closes with a reset rather than a FIN, so that no connection waits out
// TIME_WAIT: a long run would otherwise hold thousands of the machine's
// ports.
void resetAndClose(int fd) {
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
}

quint16 localPort(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) std::abort();
    return ntohs(a.sin_port);
}

void readClient(Model& m, int fd) {
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        m.delivered.insert(m.delivered.end(), buffer, buffer + n);
    }
    FUZZ_CHECK(m.delivered.size() <= m.accepted.size());
    FUZZ_CHECK(std::equal(m.delivered.begin(), m.delivered.end(), m.accepted.begin()));
}

// The tunnel's state for the channel that another device must not change.
struct Kept {
    quint32 txBase, txNext, txWin, expected;
    bool openOk, finRx;
    bool operator==(const Kept&) const = default;
};

std::optional<Kept> kept(const Model& m) {
    if (!m.live || !Access::live(*g.tunnel, m.id)) return std::nullopt;
    const Access::Channel c = Access::channel(*g.tunnel, m.id);
    return Kept{c.txBase, c.txNext, c.txWin, c.expected, c.openOk, c.finRx};
}

// A frame from the board (or another device), with its id made relative to
// the channel, and what the model learns from it.
void frameFrom(Model& m, quint64 from, Bytes frame) {
    if (frame.size() >= sshHeaderSize) {
        Reader r(frame.data() + 1, 4);
        const std::uint32_t id = r.u32() + m.id - 1;
        for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
    }
    const std::optional<Kept> before = kept(m);
    SshFrame f;
    const bool mine = from == kBoard && before &&
                      parseSshFrame(frame.data(), frame.size(), f) == SshParse::Ok && f.id == m.id;
    // The tunnel sends within the new window before onFrame returns.
    const bool acks = mine && (f.kind == sshOpenOk || (f.kind == sshAck && before->openOk));
    if (acks) {
        m.openOk = true;
        if (m.acked < f.number) m.acked = std::min(f.number, m.nextSeq);
        m.window = f.window;
    }
    const orvix::fuzz::ExactCopy exact(frame.data(), frame.size());
    g.tunnel->onFrame(from, QByteArray::fromRawData(reinterpret_cast<const char*>(exact.data()), qsizetype(exact.size())));
    m.live = m.live && Access::live(*g.tunnel, m.id);
    const std::optional<Kept> after = kept(m);
    if (!before) return;
    if (!mine) {
        // Another device's frame, one that does not read whole, or one for
        // no channel: the channel stays as it was.
        FUZZ_CHECK(after == before);
        return;
    }
    if (f.kind == sshRst) FUZZ_CHECK(!after);
    if (!after) return;
    if (acks) FUZZ_CHECK(after->txWin == f.window && after->txBase == m.acked && after->openOk);
    if (f.kind == sshData) {
        // The board's bytes are taken in sequence, each frame once.
        FUZZ_CHECK(after->expected == before->expected || after->expected == before->expected + 1);
        if (after->expected != before->expected) {
            FUZZ_CHECK(f.number == before->expected && !before->finRx);
            m.accepted.insert(m.accepted.end(), f.payload, f.payload + f.payloadLength);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    orvix::fuzz::startQuietQtApp(argc, argv);
    setApplicationDir(QString::fromStdString(orvix::fuzz::scratchDir()));
    LocalPorts ports = localPorts();
    // Any free port: the listener tells which.
    ports.ssh = 0;
    ports.sshFallback = 0;
    setLocalPorts(ports);
    g.tunnel = new SshTunnel(nullptr);
    g.tunnel->frameSender = onSend;
    g.tunnel->targetMac = kBoard;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The tunnel's log lines would pile up over a run.
    QFile::remove(applicationDir() + QStringLiteral("/orvix_log.txt"));
    Model m;
    g.model = &m;
    SshTunnel& tunnel = *g.tunnel;
    Access::setClock(tunnel, [&m] { return m.now; });
    // The listener lives across inputs (a new one each time would take a
    // new port each time); start() only listens again after a stop below.
    tunnel.start();
    Access::holdTimer(tunnel);
    const quint16 port = Access::port4(tunnel);
    FUZZ_CHECK(port != 0);
    const int client = connectClient(port);
    m.clientPort = localPort(client);
    // The tunnel takes the connection on its next turn of the event loop.
    const QDeadlineTimer deadline(20000);
    while (m.id == 0 && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    FUZZ_CHECK(m.id != 0);

    std::vector<int> strangers;
    Reader input(data, size);
    for (int step = 0; step < 24 && input.remaining() >= 3; ++step) {
        const std::uint8_t op = input.u8() % 6;
        const std::size_t length = input.u16();
        switch (op) {
        case 0:
        case 1:
            frameFrom(m, op == 0 ? kBoard : kStranger, input.fixed(std::min(length, input.remaining())));
            break;
        case 2:
            m.now += static_cast<qint64>(length) * 10;
            Access::tick(tunnel);
            m.live = m.live && Access::live(tunnel, m.id);
            break;
        case 3: {
            Bytes bytes(std::min<std::size_t>(length, 4096));
            for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = clientByte(m.written.size() + i);
            const ssize_t n = send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) m.written.insert(m.written.end(), bytes.begin(), bytes.begin() + n);
            break;
        }
        case 4:
            readClient(m, client);
            break;
        case 5:
            // Another local program connects; its channel is none of the
            // client's business.
            if (strangers.size() < 4) strangers.push_back(connectClient(port));
            break;
        }
        // The local socket's reads and writes.
        QCoreApplication::processEvents();
        m.live = m.live && Access::live(tunnel, m.id);
        if (m.live) FUZZ_CHECK(Access::channel(tunnel, m.id).toClient <= qint64{sshBuf});
    }
    readClient(m, client);
    const bool wasLive = m.live && Access::live(tunnel, m.id);
    resetAndClose(client);
    for (const int fd : strangers) resetAndClose(fd);
    // A client gone takes its channel with it, with a reset to the board.
    const QDeadlineTimer gone(20000);
    while (Access::channels(tunnel) != 0 && !gone.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    FUZZ_CHECK(!Access::live(tunnel, m.id));
    if (wasLive) FUZZ_CHECK(m.resetSent);
    // A channel left can only be some other program's: stopping closes it.
    if (Access::channels(tunnel) != 0) tunnel.stop();
    FUZZ_CHECK(Access::channels(tunnel) == 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Access::setClock(tunnel, nullptr);
    g.model = nullptr;
    return 0;
}
