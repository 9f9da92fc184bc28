// The RC link client's routing of the board's replies, over real loopback
// sockets: one started client whose target is a socket of this program,
// and datagrams sent to it from that target or from elsewhere. The input is
// a run of at most 32 steps, each a flags byte, a 16-bit length and the
// datagram's bytes. Flags: bits 0-1 the sender (0 and 3 the target, 1 a
// socket on another port, 2 one on the target's port at another address);
// bits 2-5 which of the "MAVL", "DETR", "DETS" and ping handlers are set;
// bit 6 the handler that is called stops the client (it is started again
// for the next step).
//
// What must hold: a datagram from anywhere but the target reaches no
// handler; one from the target reaches at most one, by the first rule that
// applies: "MAVL" (its handler or none, never another), "DETR" with its
// handler set, "DETS" with its handler set, then any 20-byte datagram with
// the ping handler set; each handler gets what its reader makes of the
// bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QString>
#include <QUdpSocket>

#include "fuzz/fuzz_check.h"
#include "fuzz/quiet_qt.h"
#include "fuzz/restarting.h"
#include "fuzz/stop_at_exit.h"
#include "overlay/protocol/wire.h"
#include "station/input/control_messages.h"
#include "station/input/crossfire_client.h"
#include "station/input/joystick_handler.h"

namespace {

constexpr std::size_t kMaxDatagram = 65507;

// A plain UDP socket on a loopback address; port 0 for any.
struct LoopbackSocket {
    int fd = -1;
    quint16 port = 0;
    bool open(const char* address, quint16 wanted) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(wanted);
        inet_pton(AF_INET, address, &a.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
            return false;
        }
        socklen_t length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
        return true;
    }
    bool sendTo(quint16 to, const QByteArray& bytes) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(to);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        return sendto(fd, bytes.constData(), static_cast<std::size_t>(bytes.size()), 0,
                      reinterpret_cast<sockaddr*>(&a), sizeof a) == bytes.size();
    }
};

enum class Handler { None, Mavlink, Detections, DetectionState, Ping };

struct Call {
    Handler handler = Handler::None;
    int count = 0;
    QByteArray bytes;
    QList<Detection> boxes;
    QString state;
};

struct World {
    JoystickHandler* joystick = nullptr;
    CrossfireClient* client = nullptr;
    LoopbackSocket target, otherPort, otherAddress;
};

World* g_world = nullptr;

void startClient() {
    g_world->client->start();
    FUZZ_CHECK(g_world->client->udpSocket != nullptr);
    // A socket that a handler stopped goes with the deferred deletions.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Waits until the client's socket has a datagram; the loopback delivers
// at once unless the machine is very busy.
bool datagramWaiting() {
    pollfd p{static_cast<int>(g_world->client->udpSocket->socketDescriptor()), POLLIN, 0};
    return orvix::fuzz::pollRestarting(&p, 1, 10000) == 1;
}

bool sameBoxes(const QList<Detection>& a, const QList<Detection>& b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        const QRectF& x = a[i].box;
        const QRectF& y = b[i].box;
        if (x.x() != y.x() || x.y() != y.y() || x.width() != y.width() || x.height() != y.height() ||
            a[i].label != b[i].label || a[i].confidence != b[i].confidence)
            return false;
    }
    return true;
}

// The one handler call a datagram from the target makes, by the rules.
Call expectedCall(const QByteArray& d, unsigned handlers) {
    Call c;
    const bool mav = handlers & 1, det = handlers & 2, dets = handlers & 4, ping = handlers & 8;
    if (d.startsWith("MAVL")) {
        if (mav) c = {Handler::Mavlink, 1, d.mid(4), {}, {}};
    } else if (d.startsWith("DETR") && det) {
        c = {Handler::Detections, 1, {}, parseDetections(d.mid(4)), {}};
    } else if (d.startsWith("DETS") && dets) {
        c = {Handler::DetectionState, 1, {}, {}, detectionState(d)};
    } else if (d.size() == kPingReplySize && ping) {
        c = {Handler::Ping, 1, d, {}, {}};
    }
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    orvix::fuzz::startQuietQtApp(argc, argv);
    g_world = new World;
    if (!g_world->target.open("127.0.0.1", 0) || !g_world->otherPort.open("127.0.0.1", 0)) std::abort();
    // Another address with the target's port; when it is taken there, the
    // other port stands in for it.
    if (!g_world->otherAddress.open("127.0.0.2", g_world->target.port)) g_world->otherAddress = g_world->otherPort;
    g_world->joystick = new JoystickHandler;
    g_world->client = new CrossfireClient(QStringLiteral("127.0.0.1"), g_world->target.port, g_world->joystick);
    orvix::fuzz::stopAtExit([] { g_world->client->stop(); });
    startClient();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CrossfireClient& client = *g_world->client;
    orvix::Reader input(data, size);
    for (int step = 0; step < 32 && input.remaining() >= 3; ++step) {
        const std::uint8_t flags = input.u8();
        const std::size_t length = std::min<std::size_t>({input.u16(), input.remaining(), kMaxDatagram});
        const orvix::Bytes raw = input.fixed(length);
        const QByteArray datagram(reinterpret_cast<const char*>(raw.data()), static_cast<qsizetype>(raw.size()));
        const unsigned from = flags & 3;
        const unsigned handlers = (flags >> 2) & 0xF;
        const bool stopInHandler = flags & 0x40;

        Call got;
        const auto record = [&](Handler h) {
            got.handler = h;
            ++got.count;
            if (stopInHandler) client.stop();
        };
        client.mavlinkHandler = nullptr;
        client.detectionsHandler = nullptr;
        client.detectionStateHandler = nullptr;
        client.pingReplyHandler = nullptr;
        if (handlers & 1)
            client.mavlinkHandler = [&](const QByteArray& b) { got.bytes = b, record(Handler::Mavlink); };
        if (handlers & 2)
            client.detectionsHandler = [&](const QList<Detection>& b) { got.boxes = b, record(Handler::Detections); };
        if (handlers & 4)
            client.detectionStateHandler = [&](const QString& s) { got.state = s, record(Handler::DetectionState); };
        if (handlers & 8)
            client.pingReplyHandler = [&](const QByteArray& b) { got.bytes = b, record(Handler::Ping); };

        const LoopbackSocket& sender = from == 1   ? g_world->otherPort
                                       : from == 2 ? g_world->otherAddress
                                                   : g_world->target;
        if (!sender.sendTo(client.udpSocket->localPort(), datagram)) continue;
        FUZZ_CHECK(datagramWaiting());
        client.onReadReady();

        const bool fromTarget = sender.fd == g_world->target.fd;
        const Call want = fromTarget ? expectedCall(datagram, handlers) : Call{};
        FUZZ_CHECK(got.count == want.count);
        FUZZ_CHECK(got.handler == want.handler);
        FUZZ_CHECK(got.bytes == want.bytes);
        FUZZ_CHECK(sameBoxes(got.boxes, want.boxes));
        FUZZ_CHECK(got.state == want.state);
        if (client.udpSocket == nullptr) startClient();
    }
    return 0;
}
