// The test peers' MAVLink writer against frames that node-mavlink made from
// the same values, and the simulated vehicle's schedule and flight.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "tests/peers/mavlink_source/fixture_frames.h"
#include "tests/peers/mavlink_source/sim_vehicle.h"

namespace mavsim {
namespace {

std::uint32_t msgidOf(const Bytes& f) {
    return f[0] == 0xFE ? f[5] : (f[7] | (f[8] << 8) | (f[9] << 16));
}

std::size_t payloadStart(const Bytes& f) { return f[0] == 0xFE ? 6 : 10; }

// The checksum a receiver computes: header and payload, then CRC_EXTRA.
bool crcMatches(const Bytes& f, std::uint8_t crcExtra) {
    const std::size_t end = payloadStart(f) + f[1];
    if (f.size() != end + 2) return false;
    std::uint16_t crc = crcAccumulate(f.data() + 1, end - 1);
    crc = crcAccumulate(&crcExtra, 1, crc);
    return f[end] == (crc & 0xFF) && f[end + 1] == (crc >> 8);
}

TEST(MavlinkWriter, ChecksumIsMcrf4xx) {
    const char* check = "123456789";
    EXPECT_EQ(crcAccumulate(reinterpret_cast<const std::uint8_t*>(check), 9), 0x6F91);
}

// Our frames equal node-mavlink's byte for byte. node-mavlink also puts the
// extension fields into MAVLink 1 frames, which MAVLink 1 leaves out: there
// the base payload must agree and both checksums must hold.
TEST(MavlinkWriter, FramesMatchAnotherImplementation) {
    const auto fixture = loadFixtureFrames(TARVEX_MAVLINK_FIXTURE);
    ASSERT_EQ(fixture.size(), 14u) << TARVEX_MAVLINK_FIXTURE;
    const FixtureMessages m = fixtureMessages();
    const auto ours = [](Protocol p, std::uint8_t seq, const auto& message) {
        return frame(p, FrameHeader{seq, 1, 1}, message);
    };
    const struct {
        const char* name;
        MessageKind kind;
        Bytes v1, v2;
    } cases[] = {
        {"HEARTBEAT", kHeartbeat, ours(Protocol::V1, 0, m.heartbeat), ours(Protocol::V2, 0, m.heartbeat)},
        {"SYS_STATUS", kSysStatus, ours(Protocol::V1, 1, m.sysStatus), ours(Protocol::V2, 1, m.sysStatus)},
        {"GPS_RAW_INT", kGpsRawInt, ours(Protocol::V1, 2, m.gpsRawInt), ours(Protocol::V2, 2, m.gpsRawInt)},
        {"ATTITUDE", kAttitude, ours(Protocol::V1, 3, m.attitude), ours(Protocol::V2, 3, m.attitude)},
        {"GLOBAL_POSITION_INT", kGlobalPositionInt, ours(Protocol::V1, 4, m.globalPositionInt),
         ours(Protocol::V2, 4, m.globalPositionInt)},
        {"VFR_HUD", kVfrHud, ours(Protocol::V1, 5, m.vfrHud), ours(Protocol::V2, 5, m.vfrHud)},
        {"BATTERY_STATUS", kBatteryStatus, ours(Protocol::V1, 6, m.batteryStatus),
         ours(Protocol::V2, 6, m.batteryStatus)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes& theirV1 = fixture.at(std::string(c.name) + " v1");
        const Bytes& theirV2 = fixture.at(std::string(c.name) + " v2");
        EXPECT_EQ(c.v2, theirV2);
        EXPECT_TRUE(crcMatches(theirV1, c.kind.crcExtra));
        EXPECT_TRUE(crcMatches(theirV2, c.kind.crcExtra));
        EXPECT_TRUE(crcMatches(c.v1, c.kind.crcExtra));
        EXPECT_EQ(msgidOf(c.v1), c.kind.id);
        EXPECT_EQ(c.v1[1], c.kind.baseLength);
        if (theirV1[1] == c.kind.baseLength) {
            EXPECT_EQ(c.v1, theirV1);
        } else {
            ASSERT_GT(theirV1.size(), c.v1.size());
            EXPECT_TRUE(std::equal(c.v1.begin() + 2, c.v1.end() - 2, theirV1.begin() + 2))
                << "header after the length byte and base payload";
        }
    }
}

// MAVLink 2 keeps at least one payload byte, however many zeros it ends in.
TEST(MavlinkWriter, Mavlink2TruncatesTrailingZeros) {
    const struct {
        Bytes payload;
        std::uint8_t expectedLength;
    } cases[] = {{{0, 0, 0, 0}, 1}, {{1, 0, 2, 0, 0}, 3}, {{0, 0, 0, 9}, 4}};
    for (const auto& c : cases) {
        const Bytes f = writeFrame(Protocol::V2, {}, 300, 7, c.payload);
        EXPECT_EQ(f[1], c.expectedLength);
        EXPECT_EQ(f.size(), 10u + c.expectedLength + 2);
        EXPECT_EQ(msgidOf(f), 300u);
        EXPECT_TRUE(crcMatches(f, 7));
    }
}

// Over ten seconds at 10 ms steps each message goes at its own rate, the
// sequence numbers run on without a gap and every frame's checksum holds.
TEST(SimVehicle, SendsEachMessageAtItsRate) {
    for (Protocol p : {Protocol::V1, Protocol::V2}) {
        SimOptions options;
        options.protocol = p;
        SimVehicle vehicle(options);
        std::map<std::uint32_t, int> counts;
        int expectedSeq = 0;
        for (std::uint64_t t = 0; t < 10000; t += 10) {
            for (const Bytes& f : vehicle.framesDue(t)) {
                EXPECT_EQ(f[0], p == Protocol::V1 ? 0xFE : 0xFD);
                EXPECT_EQ(f[p == Protocol::V1 ? 2 : 4], expectedSeq & 0xFF);
                ++expectedSeq;
                const std::uint32_t id = msgidOf(f);
                ++counts[id];
                const MessageKind kinds[] = {kHeartbeat, kSysStatus, kGpsRawInt, kAttitude,
                                             kGlobalPositionInt, kVfrHud};
                bool known = false;
                for (const auto& k : kinds)
                    if (k.id == id) known = crcMatches(f, k.crcExtra);
                EXPECT_TRUE(known) << "message " << id;
            }
        }
        EXPECT_EQ(counts[kHeartbeat.id], 10);
        EXPECT_EQ(counts[kSysStatus.id], 10);
        EXPECT_EQ(counts[kGpsRawInt.id], 20);
        EXPECT_EQ(counts[kGlobalPositionInt.id], 50);
        EXPECT_EQ(counts[kVfrHud.id], 40);
        EXPECT_EQ(counts[kAttitude.id], 100);
    }
}

// A caller that falls behind gets one frame of each message, not a burst.
TEST(SimVehicle, LateCallerGetsOneFrameEach) {
    SimVehicle vehicle;
    EXPECT_EQ(vehicle.framesDue(0).size(), 6u);
    EXPECT_EQ(vehicle.framesDue(5000).size(), 6u);
    EXPECT_TRUE(vehicle.framesDue(5001).empty());
}

// The circle: constant speed along the tangent, counter-clockwise seen
// from above, banked into the turn, back where it began after one period.
TEST(SimVehicle, FliesACircle) {
    SimOptions options;
    SimVehicle vehicle(options);
    const double speed = 2 * 3.141592653589793 * options.radiusM / options.periodS;
    const struct {
        std::uint64_t tMs;
        double heading;
    } cases[] = {{0, 0}, {30000, 270}, {60000, 180}, {90000, 90}};
    for (const auto& c : cases) {
        const VehicleState s = vehicle.stateAt(c.tMs);
        EXPECT_NEAR(s.headingDeg, c.heading, 1e-6) << c.tMs;
        EXPECT_NEAR(s.speedMs, speed, 1e-9);
        EXPECT_LT(s.rollDeg, 0);
        EXPECT_GE(s.headingDeg, 0);
        EXPECT_LT(s.headingDeg, 360);
    }
    const VehicleState a = vehicle.stateAt(0), b = vehicle.stateAt(120000);
    EXPECT_NEAR(a.lat, b.lat, 1e-9);
    EXPECT_NEAR(a.lon, b.lon, 1e-9);
    EXPECT_GT(a.batteryV, b.batteryV);
}

}  // namespace
}  // namespace mavsim
