// The frames of fixture/frames.txt, serialised by node-mavlink from the
// message values below (fixture/make_frames.cjs sets the same values).
#pragma once

#include <map>
#include <string>

#include "tests/peers/mavlink_source/mavlink_frames.h"

namespace mavsim {

// The fixture's frames by "<MESSAGE> v1" or "<MESSAGE> v2"; empty when the
// file cannot be read.
std::map<std::string, Bytes> loadFixtureFrames(const std::string& path);

// The message values of the fixture, in its order (sequence 0 to 6).
struct FixtureMessages {
    Heartbeat heartbeat;
    SysStatus sysStatus;
    GpsRawInt gpsRawInt;
    Attitude attitude;
    GlobalPositionInt globalPositionInt;
    VfrHud vfrHud;
    BatteryStatus batteryStatus;
};
FixtureMessages fixtureMessages();

}  // namespace mavsim
