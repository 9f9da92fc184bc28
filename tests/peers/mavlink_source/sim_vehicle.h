// A simulated vehicle for the station's MAVLink path: it flies a slow
// level circle and sends the messages a flight controller streams to a
// ground station, each at its own rate, as frames of mavlink_frames.h.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/peers/mavlink_source/mavlink_frames.h"

namespace mavsim {

struct SimOptions {
    Protocol protocol = Protocol::V2;
    double centreLat = 55.7558;  // degrees
    double centreLon = 37.6173;
    double radiusM = 60;
    double periodS = 120;      // one turn of the circle, counter-clockwise from above
    double relativeAltM = 30;  // above home
    double homeAltM = 150;     // above mean sea level
    std::uint8_t autopilot = 3;  // ArduPilot
    std::uint8_t vehicleType = 2;  // quadrotor
    std::uint32_t customMode = 5;  // Loiter
    bool armed = true;
    std::uint8_t sysid = 1;
    std::uint8_t compid = 1;
};

// What the vehicle is doing at one moment, in the units the station shows.
struct VehicleState {
    double lat = 0, lon = 0;
    double headingDeg = 0;  // 0..360, direction of travel
    double speedMs = 0;     // horizontal
    double rollDeg = 0, pitchDeg = 0;
    double relativeAltM = 0, altMslM = 0;
    double batteryV = 0;
    int batteryRemaining = 0;
    int satellites = 0;
    int fixType = 0;
};

// How often each message goes out, in milliseconds.
struct SimRates {
    std::uint32_t heartbeat = 1000;
    std::uint32_t sysStatus = 1000;
    std::uint32_t gpsRawInt = 500;
    std::uint32_t globalPositionInt = 200;
    std::uint32_t vfrHud = 250;
    std::uint32_t attitude = 100;
};

class SimVehicle {
public:
    explicit SimVehicle(SimOptions options = {}, SimRates rates = {});

    // The state at t milliseconds after the flight began.
    VehicleState stateAt(std::uint64_t tMs) const;

    // The frames due at t (call with rising times): every message whose
    // time has come, once, in a fixed order, with one running sequence
    // number. The first call sends every message.
    std::vector<Bytes> framesDue(std::uint64_t tMs);

    // One frame of each message for the state at t, in the same order.
    std::vector<Bytes> allFrames(std::uint64_t tMs);

private:
    struct Schedule {
        std::uint32_t periodMs;
        std::uint64_t nextMs = 0;
    };
    Bytes heartbeat();
    Bytes sysStatus(const VehicleState& s);
    Bytes gpsRawInt(const VehicleState& s, std::uint64_t tMs);
    Bytes globalPositionInt(const VehicleState& s, std::uint64_t tMs);
    Bytes vfrHud(const VehicleState& s);
    Bytes attitude(const VehicleState& s, std::uint64_t tMs);
    FrameHeader nextHeader();

    SimOptions options_;
    Schedule schedules_[6];
    std::uint8_t seq_ = 0;
};

}  // namespace mavsim
