#include "station/telemetry/mav_parser.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::uint8_t kMagicV1 = 0xFE;
constexpr std::uint8_t kMagicV2 = 0xFD;

constexpr std::uint32_t kHeartbeat = 0;
constexpr std::uint32_t kSysStatus = 1;
constexpr std::uint32_t kGpsRawInt = 24;
constexpr std::uint32_t kAttitude = 30;
constexpr std::uint32_t kGlobalPositionInt = 33;
constexpr std::uint32_t kVfrHud = 74;
constexpr std::uint32_t kBatteryStatus = 147;

constexpr double kDegreesPerRadian = 57.29577951308232;

// One message's payload in a zeroed buffer of the largest payload size:
// MAVLink 2 drops trailing zero bytes, so whatever lies beyond the received
// length reads as zero, down to single missing bytes inside a field.
class Payload {
public:
    Payload(const char* data, int length) : length_(length) {
        std::memcpy(bytes_.data(), data, static_cast<std::size_t>(length));
    }
    int length() const { return length_; }
    template <typename T>
    T get(int offset) const {
        T value;
        std::memcpy(&value, bytes_.data() + offset, sizeof(T));  // little-endian, as on the wire
        return value;
    }

private:
    std::array<std::uint8_t, 256 + 8> bytes_{};  // room past 255 for the widest read
    int length_;
};

// A float field as a double, or nothing when it is NaN or infinite: such a
// value would reach the HUD's integer conversions undefined.
bool finiteField(const Payload& p, int offset, double& out) {
    const float v = p.get<float>(offset);
    if (!std::isfinite(v)) return false;
    out = v;
    return true;
}

// ATTITUDE's yaw as a compass heading: negative angles come round by 360;
// a yaw beyond one turn (outside the message's range) is wrapped so that the
// heading stays within 0..360.
double headingFromYaw(double yawRad) {
    double h = yawRad * kDegreesPerRadian;
    if (h < 0) h += 360;
    if (h < 0 || h > 360) {
        h = std::fmod(h, 360.0);
        if (h < 0) h += 360;
    }
    return h;
}

void heartbeat(const Payload& p, MavTelemetry& t) {
    if (p.length() < 7) return;
    const std::uint8_t autopilot = p.get<std::uint8_t>(5);
    if (autopilot != 0) {
        t.autopilot = autopilot;
        t.customMode = p.get<std::uint32_t>(0);
        t.vehicleType = p.get<std::uint8_t>(4);
        t.armed = (p.get<std::uint8_t>(6) & 0x80) != 0;
    }
    t.valid = true;
}

void sysStatus(const Payload& p, MavTelemetry& t) {
    if (p.length() < 16) return;
    const double volts = p.get<std::uint16_t>(14) / 1000.0;
    if (volts > 0) t.batteryVoltage = volts;
    if (t.batteryRemaining < 0 && p.length() >= 31) t.batteryRemaining = p.get<std::int8_t>(30);
    t.valid = true;
}

void gpsRawInt(const Payload& p, MavTelemetry& t) {
    t.gpsAlt = p.get<std::int32_t>(16) / 1000.0;
    t.gpsSpeed = p.get<std::uint16_t>(24) / 100.0;
    t.gpsFixType = p.get<std::uint8_t>(28);
    t.satellites = p.get<std::uint8_t>(29);
    t.valid = true;
}

void attitude(const Payload& p, MavTelemetry& t) {
    if (p.length() < 13) return;
    double v;
    if (finiteField(p, 4, v)) t.rollDeg = v * kDegreesPerRadian;
    if (finiteField(p, 8, v)) t.pitchDeg = v * kDegreesPerRadian;
    if (finiteField(p, 12, v)) t.headingDeg = headingFromYaw(v);
    t.valid = true;
}

void globalPositionInt(const Payload& p, MavTelemetry& t) {
    t.relativeAlt = p.get<std::int32_t>(16) / 1000.0;
    const double vx = p.get<std::int16_t>(20) / 100.0;
    const double vy = p.get<std::int16_t>(22) / 100.0;
    t.positionSpeed = std::sqrt(vx * vx + vy * vy);
    const std::uint16_t hdg = p.get<std::uint16_t>(26);
    if (p.length() >= 28 && hdg != 0xFFFF) t.headingDeg = hdg / 100.0;
    t.valid = true;
}

void vfrHud(const Payload& p, MavTelemetry& t) {
    double v;
    if (finiteField(p, 4, v)) t.vfrGroundSpeed = v;
    if (finiteField(p, 8, v)) t.vfrAlt = v;
    const std::int16_t heading = p.get<std::int16_t>(16);
    if (p.length() >= 18 && heading >= 0) t.headingDeg = heading;
    t.valid = true;
}

void batteryStatus(const Payload& p, MavTelemetry& t) {
    // A payload that ends before the id counts as battery 0.
    if (p.length() > 32 && p.get<std::uint8_t>(32) != 0) return;
    // Missing cells read as zero and are skipped with the unused ones; a
    // cell of which only the low byte arrived counts with that byte alone.
    std::uint32_t millivolts = 0;
    for (int cell = 0; cell < 10; ++cell) {
        const std::uint16_t mv = p.get<std::uint16_t>(10 + 2 * cell);
        if (mv >= 1 && mv <= 65534) millivolts += mv;
    }
    if (millivolts > 0) t.batteryVoltage = millivolts / 1000.0;
    if (p.length() >= 36) t.batteryRemaining = p.get<std::int8_t>(35);
    t.valid = true;
}

}  // namespace

MavTelemetry MavParser::feed(const QByteArray& data) {
    const int n = static_cast<int>(data.size());
    if (n < 8) return state_;
    const auto byte = [&](int i) { return static_cast<std::uint8_t>(data[i]); };

    int length = 0;
    int start = 0;
    std::uint32_t msgid = 0;
    if (byte(0) == kMagicV1) {
        length = byte(1);
        msgid = byte(5);
        start = 6;
    } else if (byte(0) == kMagicV2 && n >= 12) {
        length = byte(1);
        msgid = byte(7) | (byte(8) << 8) | (std::uint32_t(byte(9)) << 16);
        start = 10;
    } else {
        return state_;
    }
    // The declared payload must have arrived whole; nothing past the
    // datagram's end is ever read.
    if (start + length > n) return state_;

    const Payload payload(data.constData() + start, length);
    switch (msgid) {
    case kHeartbeat: heartbeat(payload, state_); break;
    case kSysStatus: sysStatus(payload, state_); break;
    case kGpsRawInt: gpsRawInt(payload, state_); break;
    case kAttitude: attitude(payload, state_); break;
    case kGlobalPositionInt: globalPositionInt(payload, state_); break;
    case kVfrHud: vfrHud(payload, state_); break;
    case kBatteryStatus: batteryStatus(payload, state_); break;
    default: break;
    }
    return state_;
}
