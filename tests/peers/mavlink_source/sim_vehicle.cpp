/*
 * Simulates a vehicle flying a level circle and reports it as MAVLink frames. stateAt() computes
 * position, speed and battery from the time alone, and the message methods scale that state to
 * wire units. framesDue() picks the messages whose time has come, whereas allFrames() builds one
 * of each without touching the schedules. Both draw on the same sequence counter, so the order in
 * which frames are built is the order of their numbers.
 */
#include "tests/peers/mavlink_source/sim_vehicle.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace mavsim {

namespace {

constexpr double kMetresPerDegree = 111320.0;
constexpr double kGravity = 9.80665;

double radians(double deg) { return deg * std::numbers::pi / 180.0; }
double degrees(double rad) { return rad * 180.0 / std::numbers::pi; }

// Rounds to nearest, halves away from zero, where a bare cast would turn 12599.9999 into 12599.
// There is no range check, so the scaled value must fit T.
template <typename T>
T rounded(double v) {
    return static_cast<T>(std::lround(v));
}

}  // namespace

// The order of the schedules must match the case numbers in framesDue(), or a message would go out
// at another one's rate.
SimVehicle::SimVehicle(SimOptions options, SimRates rates)
    : options_(options),
      schedules_{{rates.heartbeat}, {rates.sysStatus}, {rates.gpsRawInt},
                 {rates.globalPositionInt}, {rates.vfrHud}, {rates.attitude}} {}

// Depends on tMs and the options alone, so times may be asked for in any order. theta runs
// counter-clockwise from due east: at time 0 the vehicle is east of the centre, heading north.
VehicleState SimVehicle::stateAt(std::uint64_t tMs) const {
    const double t = static_cast<double>(tMs) / 1000.0;
    const double omega = 2 * std::numbers::pi / options_.periodS;
    const double theta = omega * t;
    const double north = options_.radiusM * std::sin(theta);
    const double east = options_.radiusM * std::cos(theta);
    const double vNorth = options_.radiusM * omega * std::cos(theta);
    const double vEast = -options_.radiusM * omega * std::sin(theta);

    VehicleState s;
    s.lat = options_.centreLat + north / kMetresPerDegree;
    // A degree of longitude shrinks with the cosine of the latitude, to half its equatorial length
    // at 60 degrees, so the east offset is divided by it to keep the path round.
    s.lon = options_.centreLon + east / (kMetresPerDegree * std::cos(radians(options_.centreLat)));
    s.speedMs = options_.radiusM * omega;
    // With east as the first argument, the angle is a compass bearing, clockwise from north. atan2
    // returns -180 to 180, so a quarter of the way round, flying west, -90 becomes 270.
    s.headingDeg = degrees(std::atan2(vEast, vNorth));
    if (s.headingDeg < 0) s.headingDeg += 360;
    // A coordinated left turn banks left (negative roll), nose slightly up.
    s.rollDeg = -degrees(std::atan(s.speedMs * s.speedMs / (options_.radiusM * kGravity)));
    s.pitchDeg = 2.0;
    s.relativeAltM = options_.relativeAltM;
    s.altMslM = options_.homeAltM + options_.relativeAltM;
    s.batteryV = 12.6 - 0.001 * t;
    // Loses one percent per whole minute: 90 after 600 s, and held at 0 from 6000 s on.
    s.batteryRemaining = std::max(0, 100 - static_cast<int>(t / 60));
    s.satellites = 14;
    s.fixType = 3;
    return s;
}

// Every call uses up a sequence number, so call it exactly once for each frame sent; an extra call
// would look like a lost frame to a receiver.
FrameHeader SimVehicle::nextHeader() {
    return FrameHeader{seq_++, options_.sysid, options_.compid};
}

// Armed gives base mode 0x91 and status 4, disarmed 0x11 and status 3.
Bytes SimVehicle::heartbeat() {
    Heartbeat m;
    m.customMode = options_.customMode;
    m.type = options_.vehicleType;
    m.autopilot = options_.autopilot;
    // Custom mode in use, stabilised, plus the safety-armed bit.
    m.baseMode = static_cast<std::uint8_t>(0x01 | 0x10 | (options_.armed ? 0x80 : 0));
    m.systemStatus = options_.armed ? 4 : 3;  // active or standby
    return frame(options_.protocol, nextHeader(), m);
}

Bytes SimVehicle::sysStatus(const VehicleState& s) {
    SysStatus m;
    m.sensorsPresent = m.sensorsEnabled = m.sensorsHealth = 0x0020FC2F;
    m.load = 230;
    m.voltageBattery = rounded<std::uint16_t>(s.batteryV * 1000);
    m.currentBattery = 1500;
    m.batteryRemaining = static_cast<std::int8_t>(s.batteryRemaining);
    return frame(options_.protocol, nextHeader(), m);
}

Bytes SimVehicle::gpsRawInt(const VehicleState& s, std::uint64_t tMs) {
    GpsRawInt m;
    m.timeUsec = tMs * 1000;
    m.lat = rounded<std::int32_t>(s.lat * 1e7);
    m.lon = rounded<std::int32_t>(s.lon * 1e7);
    m.alt = rounded<std::int32_t>(s.altMslM * 1000);
    m.eph = 90;
    m.epv = 140;
    m.vel = rounded<std::uint16_t>(s.speedMs * 100);
    // Rounding can reach a full turn: 359.996 degrees becomes 36000, which the remainder brings
    // back to 0.
    m.cog = rounded<std::uint16_t>(s.headingDeg * 100) % 36000;
    m.fixType = static_cast<std::uint8_t>(s.fixType);
    m.satellitesVisible = static_cast<std::uint8_t>(s.satellites);
    return frame(options_.protocol, nextHeader(), m);
}

Bytes SimVehicle::globalPositionInt(const VehicleState& s, std::uint64_t tMs) {
    const double heading = radians(s.headingDeg);
    GlobalPositionInt m;
    m.timeBootMs = static_cast<std::uint32_t>(tMs);
    m.lat = rounded<std::int32_t>(s.lat * 1e7);
    m.lon = rounded<std::int32_t>(s.lon * 1e7);
    m.alt = rounded<std::int32_t>(s.altMslM * 1000);
    m.relativeAlt = rounded<std::int32_t>(s.relativeAltM * 1000);
    // Splits the speed into north and east parts in cm/s. At heading 270 the north part is 0 and
    // the east part is minus the full speed.
    m.vx = rounded<std::int16_t>(s.speedMs * std::cos(heading) * 100);
    m.vy = rounded<std::int16_t>(s.speedMs * std::sin(heading) * 100);
    m.vz = 0;
    m.hdg = rounded<std::uint16_t>(s.headingDeg * 100) % 36000;
    return frame(options_.protocol, nextHeader(), m);
}

Bytes SimVehicle::vfrHud(const VehicleState& s) {
    VfrHud m;
    m.airspeed = static_cast<float>(s.speedMs);
    m.groundspeed = static_cast<float>(s.speedMs);
    m.alt = static_cast<float>(s.altMslM);
    m.climb = 0;
    m.heading = static_cast<std::int16_t>(rounded<int>(s.headingDeg) % 360);
    m.throttle = 48;
    return frame(options_.protocol, nextHeader(), m);
}

Bytes SimVehicle::attitude(const VehicleState& s, std::uint64_t tMs) {
    // Moves the heading from 0..360 to -180..180 before converting to radians, so 270 is sent as
    // -90 degrees, about -1.571.
    double yaw = s.headingDeg > 180 ? s.headingDeg - 360 : s.headingDeg;
    Attitude m;
    m.timeBootMs = static_cast<std::uint32_t>(tMs);
    m.roll = static_cast<float>(radians(s.rollDeg));
    m.pitch = static_cast<float>(radians(s.pitchDeg));
    m.yaw = static_cast<float>(radians(yaw));
    m.yawspeed = static_cast<float>(2 * std::numbers::pi / options_.periodS);
    return frame(options_.protocol, nextHeader(), m);
}

std::vector<Bytes> SimVehicle::framesDue(std::uint64_t tMs) {
    // Sampled once, so all frames from one call describe the same instant.
    const VehicleState s = stateAt(tMs);
    std::vector<Bytes> out;
    for (int i = 0; i < 6; ++i) {
        Schedule& due = schedules_[i];
        if (tMs < due.nextMs) continue;
        switch (i) {
        case 0: out.push_back(heartbeat()); break;
        case 1: out.push_back(sysStatus(s)); break;
        case 2: out.push_back(gpsRawInt(s, tMs)); break;
        case 3: out.push_back(globalPositionInt(s, tMs)); break;
        case 4: out.push_back(vfrHud(s)); break;
        case 5: out.push_back(attitude(s, tMs)); break;
        }
        // A caller that fell behind gets one frame now and the next a full
        // period later, as a flight controller's stream scheduler does.
        due.nextMs += due.periodMs;
        // With a period of 100, a message due at 100 but sent at 105 is next due at 200, which
        // keeps its rhythm. Sent at 5000, it would be due at 200, already past, so it moves to
        // 5100.
        if (due.nextMs <= tMs) due.nextMs = tMs + due.periodMs;
    }
    return out;
}

std::vector<Bytes> SimVehicle::allFrames(std::uint64_t tMs) {
    const VehicleState s = stateAt(tMs);
    // A braced list is evaluated left to right, so the sequence numbers follow the order written
    // here.
    return {heartbeat(), sysStatus(s), gpsRawInt(s, tMs), globalPositionInt(s, tMs), vfrHud(s),
            attitude(s, tMs)};
}

}  // namespace mavsim
