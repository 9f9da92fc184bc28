/*
 * Builds a joystick handler on the scripted hidapi and an RC client that reads it, then lets a
 * test drive both ends of the link. Stick reports and pings go in through the rig; the client's
 * handlers count connections and losses and collect parsed ping replies as they come back. The
 * free functions work on the board's side, where they answer pings and pull channel values and
 * arrival times out of what the board received. A test calls start() before it moves the stick or
 * pings.
 */
#include "tests/station/input/rc_rig.h"

#include <QDateTime>
#include <QTest>
#include <QUdpSocket>

#include <algorithm>

#include "station/link/orvix_link.h"
#include "tests/peers/board_replies/board_replies.h"
#include "tests/station/input/fake_hidapi/fake_hidapi.h"

namespace tarvex::test {

RcRig::RcRig(quint16 bridgePort) {
    fakehid::reset();
    plug();
    joystick_ = std::make_unique<JoystickHandler>();
    // Every scan passes the rate limit: the tests wait on events, not on
    // the pause between scans.
    joystick_->setClock([this] { return clockMs_ += 2000; });
    // The client gets a bare pointer to the handler, so the handler is made first and must outlive
    // it.
    client_ = std::make_unique<CrossfireClient>(QStringLiteral("127.0.0.1"), bridgePort, joystick_.get());
    // Registered with the link's bridge as the main window does it.
    QObject::connect(client_.get(), &CrossfireClient::socketOpened, OrvixLink::instance(),
                     &OrvixLink::addBridgeClient);
    QObject::connect(client_.get(), &CrossfireClient::socketClosing, OrvixLink::instance(),
                     &OrvixLink::removeBridgeClient);
    client_->joystickConnectedHandler = [this](const QString&) { ++connected_; };
    client_->joystickLostHandler = [this] { ++lost_; };
    // A datagram that does not parse as a ping reply is dropped.
    client_->pingReplyHandler = [this](const QByteArray& d) {
        if (const auto reply = parsePingReply(d)) pings_.append(*reply);
    };
}

// The client goes first, while the joystick it points to still exists.
RcRig::~RcRig() {
    client_.reset();
    joystick_.reset();
}

bool RcRig::start() {
    client_->start();
    // Once the client has reported it, as the main window shows it: its
    // loss is reported only after that.
    return QTest::qWaitFor([&] { return joystick_->isConnected() && connected_ > 0; }, 20000);
}

// Three zero bytes, then 16 little-endian pairs, 35 bytes in all: raw 1500 (0x05DC) goes as DC 05
// for each axis.
void RcRig::move(int raw) {
    std::vector<std::uint8_t> report(3, 0);
    for (int i = 0; i < 16; ++i) {
        report.push_back(static_cast<std::uint8_t>(raw & 0xFF));
        report.push_back(static_cast<std::uint8_t>(raw >> 8));
    }
    fakehid::sendReport(kRigJoystickPath, report);
}

void RcRig::moveEach(const std::array<int, 16>& raw) {
    std::vector<std::uint8_t> report(3, 0);
    for (const int v : raw) {
        report.push_back(static_cast<std::uint8_t>(v & 0xFF));
        report.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    fakehid::sendReport(kRigJoystickPath, report);
}

// Without an open socket nothing is sent and the caller is not told.
void RcRig::ping(quint32 seq) {
    if (!client_->udpSocket) return;
    // The request as its format lays it out: send time (ms, 8 bytes) and
    // sequence (4 bytes), little-endian.
    QByteArray request(12, '\0');
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < 8; ++i) request[i] = static_cast<char>((ms >> (8 * i)) & 0xFF);
    for (int i = 0; i < 4; ++i) request[8 + i] = static_cast<char>((seq >> (8 * i)) & 0xFF);
    client_->udpSocket->writeDatagram(request, client_->targetAddress, static_cast<quint16>(client_->targetPort));
}

void RcRig::unplug() { fakehid::unplug(kRigJoystickPath); }

void RcRig::plug() { fakehid::plug({.path = kRigJoystickPath, .product = L"Tarvex Rig Joystick"}); }

bool RcRig::hasPingReply(quint32 seq) const {
    for (const PingReply& p : pings_)
        if (p.seq == seq) return true;
    return false;
}

// Uses the handler's own scaling, so a test comparing against it checks the transport, not the
// scale.
quint16 crsfOfRaw(int raw) {
    return JoystickHandler::mapToCrsfRange(JoystickHandler::scaleAxis(static_cast<unsigned char>(raw & 0xFF),
                                                                      static_cast<unsigned char>(raw >> 8)));
}

void answerPings(orvix::test::ControlService& control) {
    auto replies = std::make_shared<boardsim::BoardReplies>();
    // The fractions do not survive the reply: PingRoundTrip expects 37 and 52.
    replies->health = {37.5f, 52.25f};
    control.addAnswerer([replies](std::uint64_t, const orvix::Bytes& message,
                                  const orvix::test::ControlService::Reply& reply) {
        const std::vector<orvix::Bytes> answers = replies->answer(message);
        for (const orvix::Bytes& a : answers) reply(a);
        return !answers.empty();
    });
}

std::vector<std::uint16_t> rcChannel0(const orvix::test::ControlService& control) {
    std::vector<std::uint16_t> out;
    for (const orvix::test::ControlMessage& m : control.received())
        if (const auto channels = boardsim::rcChannels(m.bytes)) out.push_back((*channels)[0]);
    return out;
}

RcArrivals::RcArrivals(const orvix::test::TestBoard& board) : board_(board), since_(std::chrono::steady_clock::now()) {}

std::vector<RcArrivals::Time> RcArrivals::times() const {
    std::vector<Time> out;
    // 33 bytes are the stream byte and 16 channels of two bytes each.
    for (const orvix::test::BoardDatagram& d : board_.datagrams())
        if (d.data.size() == 33 && d.data[0] == orvix::test::kControlStream && d.arrived >= since_)
            out.push_back(d.arrived);
    return out;
}

// Times must be oldest first, or gaps turn negative. With an even number of gaps the upper middle
// one is taken, not a mean: 18, 20, 22, 40 gives 22.
double medianGapMs(const std::vector<RcArrivals::Time>& times) {
    if (times.size() < 2) return -1;
    std::vector<double> gaps;
    for (std::size_t i = 1; i < times.size(); ++i)
        gaps.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    // Only the middle element needs its sorted place, so a full sort is not needed.
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    return gaps[gaps.size() / 2];
}

}  // namespace tarvex::test
