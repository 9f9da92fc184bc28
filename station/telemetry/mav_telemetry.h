// The vehicle state accumulated from the board's MAVLink telemetry, and the
// display names of its GPS fix and flight mode.
#pragma once

#include <QString>

#include <cstdint>

struct MavTelemetry {
    bool valid = false;
    bool armed = false;
    std::uint32_t customMode = 0;
    int autopilot = 0;          // 3 ArduPilot, 12 PX4
    int vehicleType = 0;        // MAVLink vehicle type
    double rollDeg = 0;
    double pitchDeg = 0;
    double batteryVoltage = 0;  // volts
    int batteryRemaining = -1;  // percent, -1 = no value
    int gpsFixType = 0;
    int satellites = 0;
    double headingDeg = -1;     // 0..360, -1 = none yet
    double relativeAlt = 0;     // metres
    double gpsAlt = 0;
    double vfrAlt = 0;
    double positionSpeed = 0;   // m/s
    double vfrGroundSpeed = 0;
    double gpsSpeed = 0;
};

// "No Fix", "2D FIX", "3D FIX", "DGPS", "RTK Float", "RTK Fixed" for 1..6,
// "No GPS" for anything else.
QString gpsFixName(int fixType);

// The flight mode text of an ArduPilot or PX4 vehicle.
QString mavModeName(const MavTelemetry& t);
