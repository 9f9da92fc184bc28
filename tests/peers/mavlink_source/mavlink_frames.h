// A MAVLink 1 and 2 frame writer of the test peers' own, written from the
// published protocol and common message set, with no code shared with the
// station's parser: CRC-16/MCRF4XX seeded with each message's CRC_EXTRA, the
// two frame layouts (MAVLink 2 drops trailing zero payload bytes), and the
// payloads of the messages a vehicle sends to the ground station.
#pragma once

#include <cstdint>

#include "overlay/protocol/bytes.h"

namespace mavsim {

using orvix::Bytes;

// CRC-16/MCRF4XX (the MAVLink "X.25" checksum) over the bytes, continuing
// from crc; 0xFFFF starts a new one.
std::uint16_t crcAccumulate(const std::uint8_t* data, std::size_t size, std::uint16_t crc = 0xFFFF);

enum class Protocol { V1, V2 };

// Who sends a frame and its place in the sender's sequence.
struct FrameHeader {
    std::uint8_t seq = 0;
    std::uint8_t sysid = 1;
    std::uint8_t compid = 1;
};

// One whole frame: magic, header, payload, checksum. MAVLink 1 carries the
// payload as given (msgid below 256 only); MAVLink 2 drops its trailing
// zero bytes, keeping at least one.
Bytes writeFrame(Protocol protocol, const FrameHeader& header, std::uint32_t msgid,
                 std::uint8_t crcExtra, const Bytes& payload);

// The message ids and CRC_EXTRA values of the common message set.
struct MessageKind {
    std::uint32_t id;
    std::uint8_t crcExtra;
    std::size_t baseLength;  // payload bytes without the MAVLink 2 extensions
};
inline constexpr MessageKind kHeartbeat{0, 50, 9};
inline constexpr MessageKind kSysStatus{1, 124, 31};
inline constexpr MessageKind kGpsRawInt{24, 24, 30};
inline constexpr MessageKind kAttitude{30, 39, 28};
inline constexpr MessageKind kGlobalPositionInt{33, 104, 28};
inline constexpr MessageKind kVfrHud{74, 20, 20};
inline constexpr MessageKind kBatteryStatus{147, 154, 36};

struct Heartbeat {
    std::uint32_t customMode = 0;
    std::uint8_t type = 0;
    std::uint8_t autopilot = 0;
    std::uint8_t baseMode = 0;
    std::uint8_t systemStatus = 0;
    std::uint8_t mavlinkVersion = 3;
};
struct SysStatus {
    std::uint32_t sensorsPresent = 0, sensorsEnabled = 0, sensorsHealth = 0;
    std::uint16_t load = 0;            // 0.1 %
    std::uint16_t voltageBattery = 0;  // mV
    std::int16_t currentBattery = -1;  // 10 mA
    std::uint16_t dropRateComm = 0, errorsComm = 0;
    std::uint16_t errorsCount[4] = {0, 0, 0, 0};
    std::int8_t batteryRemaining = -1;  // %
};
struct GpsRawInt {
    std::uint64_t timeUsec = 0;
    std::int32_t lat = 0, lon = 0;  // degE7
    std::int32_t alt = 0;           // mm
    std::uint16_t eph = 0xFFFF, epv = 0xFFFF;
    std::uint16_t vel = 0xFFFF;  // cm/s
    std::uint16_t cog = 0xFFFF;  // cdeg
    std::uint8_t fixType = 0;
    std::uint8_t satellitesVisible = 0xFF;
};
struct Attitude {
    std::uint32_t timeBootMs = 0;
    float roll = 0, pitch = 0, yaw = 0;  // rad
    float rollspeed = 0, pitchspeed = 0, yawspeed = 0;
};
struct GlobalPositionInt {
    std::uint32_t timeBootMs = 0;
    std::int32_t lat = 0, lon = 0;
    std::int32_t alt = 0, relativeAlt = 0;  // mm
    std::int16_t vx = 0, vy = 0, vz = 0;    // cm/s
    std::uint16_t hdg = 0xFFFF;             // cdeg
};
struct VfrHud {
    float airspeed = 0, groundspeed = 0, alt = 0, climb = 0;
    std::int16_t heading = 0;  // deg
    std::uint16_t throttle = 0;
};
struct BatteryStatus {
    std::int32_t currentConsumed = -1, energyConsumed = -1;
    std::int16_t temperature = 0x7FFF;
    std::uint16_t voltages[10] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
                                  0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    std::int16_t currentBattery = -1;
    std::uint8_t id = 0, batteryFunction = 0, type = 0;
    std::int8_t batteryRemaining = -1;
};

// Wire payloads (little-endian, fields in the protocol's size order) with
// every extension field zero.
Bytes payload(const Heartbeat& m);
Bytes payload(const SysStatus& m);
Bytes payload(const GpsRawInt& m);
Bytes payload(const Attitude& m);
Bytes payload(const GlobalPositionInt& m);
Bytes payload(const VfrHud& m);
Bytes payload(const BatteryStatus& m);

// The kind of each message, for frame() below.
inline constexpr MessageKind kindOf(const Heartbeat&) { return kHeartbeat; }
inline constexpr MessageKind kindOf(const SysStatus&) { return kSysStatus; }
inline constexpr MessageKind kindOf(const GpsRawInt&) { return kGpsRawInt; }
inline constexpr MessageKind kindOf(const Attitude&) { return kAttitude; }
inline constexpr MessageKind kindOf(const GlobalPositionInt&) { return kGlobalPositionInt; }
inline constexpr MessageKind kindOf(const VfrHud&) { return kVfrHud; }
inline constexpr MessageKind kindOf(const BatteryStatus&) { return kBatteryStatus; }

// A whole frame of a message: MAVLink 1 carries the base fields only,
// MAVLink 2 the extensions too (as zeros, so they are dropped again).
template <typename Message>
Bytes frame(Protocol protocol, const FrameHeader& header, const Message& m) {
    const MessageKind kind = kindOf(m);
    Bytes p = payload(m);
    if (protocol == Protocol::V1) p.resize(kind.baseLength);
    return writeFrame(protocol, header, kind.id, kind.crcExtra, p);
}

}  // namespace mavsim
