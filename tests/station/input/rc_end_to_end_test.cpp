// The RC link and the vehicle's telemetry end to end: the joystick over the
// scripted hidapi, the RC link client into the link's control bridge, the
// link's engine to the coordinator and a test board on loopback, and back:
// the board's ping replies to the client, and the board's MAVLink to the
// station's parser, on the telemetry stream and as "MAVL" control replies.
#include <QSignalSpy>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "station/telemetry/mav_parser.h"
#include "tests/peers/board_replies/board_replies.h"
#include "tests/peers/board/stream_feed.h"
#include "tests/peers/mavlink_source/sim_vehicle.h"
#include "tests/station/link/link_fixture.h"
#include "tests/station/input/rc_rig.h"

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;

class RcEndToEnd : public LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        startCoordinator();
        ASSERT_TRUE(startLink());
        board = &addBoard("rc-e2e-board", "RC");
        answerPings(*board->control);
        ASSERT_TRUE(reach(*board));
        link.setActivePeer(board->id);
    }
    LinkBoard* board = nullptr;
};

// Every packet the client sends arrives, the values follow the stick and
// never go back while the stick only moves forward.
TEST_F(RcEndToEnd, ChannelsFollowTheStickInOrder) {
    RcRig rig(bridgePort);
    ASSERT_TRUE(rig.start());
    const int steps[] = {0, 256, 512, 1024, 1536, 2047};
    for (const int raw : steps) {
        rig.move(raw);
        const quint16 want = crsfOfRaw(raw);
        ASSERT_TRUE(waitUntil([&] {
            const auto seen = rcChannel0(*board->control);
            return std::count(seen.begin(), seen.end(), want) >= 25;
        })) << "the stick at " << raw << " did not reach the board";
    }
    rig.client().stop();
    const quint64 sent = rig.client().rcPacketsSent();
    // What the client handed over arrives; the wait is for the last of it
    // on its way.
    EXPECT_TRUE(waitUntil([&] { return rcChannel0(*board->control).size() >= sent; }))
        << rcChannel0(*board->control).size() << " of " << sent;
    const auto seen = rcChannel0(*board->control);
    EXPECT_LE(seen.size(), sent);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "a channel packet overtook a later one";
    std::set<quint16> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), std::size(steps));
    qInfo("RC: %llu packets sent, %zu arrived in order", static_cast<unsigned long long>(sent), seen.size());
}

// The board answers the client's pings through the bridge; the reply
// carries the request back and the board's health.
TEST_F(RcEndToEnd, PingRoundTrip) {
    RcRig rig(bridgePort);
    ASSERT_TRUE(rig.start());
    for (quint32 seq = 1; seq <= 5; ++seq) {
        rig.ping(seq);
        ASSERT_TRUE(waitUntil([&] { return rig.hasPingReply(seq); })) << seq;
    }
    for (const PingReply& p : rig.pingReplies()) {
        EXPECT_EQ(p.cpuPercent(), 37);
        EXPECT_EQ(p.temperatureC(), 52);
        EXPECT_GT(p.sentMs, 0);
    }
}

// The board's vehicle flies its circle and changes mode; the station's
// parser follows its heading, attitude and mode.
TEST_F(RcEndToEnd, MavlinkFromTheBoardReachesTheParser) {
    mavsim::SimOptions loiter;
    loiter.periodS = 8;  // a quick turn, so that the heading moves visibly
    mavsim::SimOptions rtl = loiter;
    rtl.customMode = 6;
    mavsim::SimVehicle first(loiter), second(rtl);
    std::atomic<bool> returning{false};
    std::deque<orvix::Bytes> pending;
    std::uint64_t simMs = 0;
    auto next = [&]() -> std::optional<orvix::Bytes> {
        while (pending.empty()) {
            simMs += 50;
            auto frames = (returning ? second : first).framesDue(simMs);
            pending.insert(pending.end(), frames.begin(), frames.end());
        }
        orvix::Bytes f = std::move(pending.front());
        pending.pop_front();
        return f;
    };

    MavParser parser;
    std::set<int> headings;
    double rollMin = 1e9;
    QObject context;
    QObject::connect(&link, &OrvixLink::telemetryReceived, &context, [&](const QByteArray& frame) {
        const MavTelemetry t = parser.feed(frame);
        if (t.headingDeg >= 0) headings.insert(static_cast<int>(t.headingDeg / 10));
        rollMin = std::min(rollMin, t.rollDeg);
    });
    orvix::test::StreamFeed feed(board->board->streamSink(link.ownMac(), 3), 5ms, next);

    ASSERT_TRUE(waitUntil([&] { return parser.state().valid && headings.size() >= 6; }))
        << "headings seen: " << headings.size();
    EXPECT_EQ(mavModeName(parser.state()), QStringLiteral("Loiter"));
    EXPECT_TRUE(parser.state().armed);
    EXPECT_EQ(parser.state().gpsFixType, 3);
    // The circle banks the vehicle into the turn, nose slightly up.
    const mavsim::VehicleState flying = first.stateAt(0);
    EXPECT_LT(rollMin, -1.0);
    EXPECT_NEAR(parser.state().rollDeg, flying.rollDeg, 0.5);
    EXPECT_NEAR(parser.state().pitchDeg, flying.pitchDeg, 0.5);
    returning = true;
    EXPECT_TRUE(waitUntil([&] { return mavModeName(parser.state()) == QStringLiteral("RTL"); }));
    feed.stop();
}

// The board's "MAVL" replies on the control stream come through the bridge
// to the RC client's MAVLink handler, and from there to a parser.
TEST_F(RcEndToEnd, MavlinkRepliesThroughTheBridgeReachTheParser) {
    RcRig rig(bridgePort);
    ASSERT_TRUE(rig.start());
    rig.move(1024);
    // The bridge hands the board's control datagrams to ports that spoke
    // lately: the client's RC packets make it one.
    ASSERT_TRUE(waitUntil([&] { return !rcChannel0(*board->control).empty(); }));
    MavParser parser;
    rig.client().mavlinkHandler = [&](const QByteArray& frames) { parser.feed(frames); };
    mavsim::SimOptions options;
    options.customMode = 9;  // Land
    mavsim::SimVehicle vehicle(options);
    std::uint64_t t = 0;
    ASSERT_TRUE(waitUntil([&] {
        for (const orvix::Bytes& f : vehicle.framesDue(t += 100)) {
            const orvix::Bytes reply = boardsim::mavlinkReply(f);
            board->send(link.ownMac(), 1,
                        QByteArray(reinterpret_cast<const char*>(reply.data()), qsizetype(reply.size())));
        }
        return parser.state().valid && parser.state().headingDeg >= 0;
    })) << "no MAVLink through the bridge";
    EXPECT_EQ(mavModeName(parser.state()), QStringLiteral("Land"));
    EXPECT_EQ(parser.state().satellites, vehicle.stateAt(t).satellites);
}


// Each channel travels in its own place: sixteen axes at sixteen distinct
// values arrive at the board each in its channel.
TEST_F(RcEndToEnd, EveryChannelArrivesInItsPlace) {
    RcRig rig(bridgePort);
    ASSERT_TRUE(rig.start());
    std::array<int, 16> raw{};
    std::array<std::uint16_t, 16> want{};
    for (int i = 0; i < 16; ++i) {
        raw[i] = 60 + 125 * i;
        want[i] = crsfOfRaw(raw[i]);
    }
    ASSERT_EQ(std::set<std::uint16_t>(want.begin(), want.end()).size(), 16u);
    rig.moveEach(raw);
    // The first packet that carries this report, in whatever order.
    std::optional<std::array<std::uint16_t, 16>> got;
    ASSERT_TRUE(waitUntil([&] {
        for (const orvix::test::ControlMessage& m : board->control->received()) {
            const auto channels = boardsim::rcChannels(m.bytes);
            if (!channels) continue;
            auto sorted = *channels;
            std::sort(sorted.begin(), sorted.end());
            if (std::equal(sorted.begin(), sorted.end(), want.begin())) {
                got = channels;
                return true;
            }
        }
        return false;
    })) << "no packet carried the report";
    for (int i = 0; i < 16; ++i) EXPECT_EQ((*got)[i], want[i]) << "channel " << i;
}

// A packet every 20 ms: the median gap between arrivals at the board over
// a hundred packets tells 20 ms from 40 ms on any load.
TEST_F(RcEndToEnd, PacketsGoEvery20Milliseconds) {
    RcArrivals arrivals(*board->board);
    RcRig rig(bridgePort);
    ASSERT_TRUE(rig.start());
    rig.move(1024);
    ASSERT_TRUE(waitUntil([&] { return arrivals.times().size() >= 101; }));
    const double median = medianGapMs(arrivals.times());
    EXPECT_GT(median, 12.0);
    EXPECT_LT(median, 30.0);
}

// The stick packets do not wait for the GUI thread: while it is stuck (a
// long paint, a blocking call) they keep arriving at the board every 20 ms.
TEST_F(RcEndToEnd, PacketsKeepTheirPaceWhileTheGuiThreadIsStuck) {
    RcArrivals arrivals(*board->board);
    RcRig rig(bridgePort);
    ASSERT_TRUE(rig.start());
    rig.move(1024);
    ASSERT_TRUE(waitUntil([&] { return arrivals.times().size() >= 10; }));
    const auto from = std::chrono::steady_clock::now();
    // The stall itself, on this (the GUI) thread: no wait for anything.
    std::this_thread::sleep_for(600ms);
    const auto to = std::chrono::steady_clock::now();
    std::vector<RcArrivals::Time> during;
    for (const RcArrivals::Time t : arrivals.times())
        if (t >= from && t <= to) during.push_back(t);
    ASSERT_GE(during.size(), 10u) << "RC packets stopped while the GUI thread was stuck";
    EXPECT_LT(medianGapMs(during), 30.0);
}

}  // namespace
}  // namespace tarvex::test
