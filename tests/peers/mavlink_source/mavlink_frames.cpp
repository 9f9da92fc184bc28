/*
 * Turns message structs into MAVLink frames in two steps. A payload() overload lays the fields out
 * at fixed wire offsets, then writeFrame() puts a header before those bytes and a checksum after
 * them. Payload buffers have the full extended size and start zeroed, so frame() can cut them to
 * the base length for MAVLink 1, while writeFrame() trims the zero tail for MAVLink 2.
 */
#include "tests/peers/mavlink_source/mavlink_frames.h"

#include <cstring>

namespace mavsim {

namespace {

// Little-endian field writer over a payload of fixed size.
class PayloadWriter {
public:
    // The zero fill is what sends bytes that no put() reaches, such as extension fields, as zeros.
    // put() does no bounds check: offset plus the size of the value must stay within size, and the
    // value's type alone decides how many bytes are written.
    explicit PayloadWriter(std::size_t size) : bytes_(size, 0) {}
    template <typename T>
    PayloadWriter& put(std::size_t offset, T value) {
        std::uint8_t raw[sizeof(T)];
        std::memcpy(raw, &value, sizeof(T));  // the test machines are little-endian
        std::memcpy(bytes_.data() + offset, raw, sizeof(T));
        return *this;
    }
    Bytes take() { return std::move(bytes_); }

private:
    Bytes bytes_;
};

}  // namespace

// Works a byte at a time without a table. From 0xFFFF, a zero byte gives tmp 0xFF, then 0x0F after
// the shift and xor, and crc becomes 0x00FF ^ 0x0F00 ^ 0x0078 = 0x0F87.
std::uint16_t crcAccumulate(const std::uint8_t* data, std::size_t size, std::uint16_t crc) {
    for (std::size_t i = 0; i < size; ++i) {
        std::uint8_t tmp = data[i] ^ static_cast<std::uint8_t>(crc & 0xFF);
        tmp = static_cast<std::uint8_t>(tmp ^ (tmp << 4));
        crc = static_cast<std::uint16_t>((crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4));
    }
    return crc;
}

Bytes writeFrame(Protocol protocol, const FrameHeader& header, std::uint32_t msgid,
                 std::uint8_t crcExtra, const Bytes& payload) {
    // The length goes out in one byte, so a payload must not exceed 255 bytes. For MAVLink 2 it
    // shrinks from the end only: {1, 0, 2, 0, 0} becomes 3, with the inner zero kept.
    std::size_t length = payload.size();
    Bytes out;
    if (protocol == Protocol::V1) {
        out = {0xFE, static_cast<std::uint8_t>(length), header.seq, header.sysid, header.compid,
               static_cast<std::uint8_t>(msgid)};
    } else {
        while (length > 1 && payload[length - 1] == 0) --length;
        out = {0xFD,
               static_cast<std::uint8_t>(length),
               0,  // incompatibility flags: unsigned
               0,  // compatibility flags
               header.seq,
               header.sysid,
               header.compid,
               static_cast<std::uint8_t>(msgid),
               static_cast<std::uint8_t>(msgid >> 8),
               static_cast<std::uint8_t>(msgid >> 16)};
    }
    out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length));
    // The sum skips the magic byte but covers the length byte, so it has to follow the truncation.
    // crcExtra is mixed in last and never sent; a receiver must know it from the message id.
    std::uint16_t crc = crcAccumulate(out.data() + 1, out.size() - 1);
    crc = crcAccumulate(&crcExtra, 1, crc);
    out.push_back(static_cast<std::uint8_t>(crc));
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
    return out;
}

Bytes payload(const Heartbeat& m) {
    return PayloadWriter(9)
        .put(0, m.customMode)
        .put(4, m.type)
        .put(5, m.autopilot)
        .put(6, m.baseMode)
        .put(7, m.systemStatus)
        .put(8, m.mavlinkVersion)
        .take();
}

// The base fields end at byte 31; the remaining 12 bytes are extensions left at zero.
Bytes payload(const SysStatus& m) {
    PayloadWriter w(43);
    w.put(0, m.sensorsPresent).put(4, m.sensorsEnabled).put(8, m.sensorsHealth);
    w.put(12, m.load).put(14, m.voltageBattery).put(16, m.currentBattery);
    w.put(18, m.dropRateComm).put(20, m.errorsComm);
    for (int i = 0; i < 4; ++i) w.put(22 + 2 * i, m.errorsCount[i]);
    w.put(30, m.batteryRemaining);
    return w.take();
}

Bytes payload(const GpsRawInt& m) {
    return PayloadWriter(52)
        .put(0, m.timeUsec)
        .put(8, m.lat)
        .put(12, m.lon)
        .put(16, m.alt)
        .put(20, m.eph)
        .put(22, m.epv)
        .put(24, m.vel)
        .put(26, m.cog)
        .put(28, m.fixType)
        .put(29, m.satellitesVisible)
        .take();
}

Bytes payload(const Attitude& m) {
    return PayloadWriter(28)
        .put(0, m.timeBootMs)
        .put(4, m.roll)
        .put(8, m.pitch)
        .put(12, m.yaw)
        .put(16, m.rollspeed)
        .put(20, m.pitchspeed)
        .put(24, m.yawspeed)
        .take();
}

Bytes payload(const GlobalPositionInt& m) {
    return PayloadWriter(28)
        .put(0, m.timeBootMs)
        .put(4, m.lat)
        .put(8, m.lon)
        .put(12, m.alt)
        .put(16, m.relativeAlt)
        .put(20, m.vx)
        .put(22, m.vy)
        .put(24, m.vz)
        .put(26, m.hdg)
        .take();
}

// A throttle below 256 leaves byte 19 zero, so a MAVLink 2 frame then carries 19 payload bytes or
// fewer instead of 20.
Bytes payload(const VfrHud& m) {
    return PayloadWriter(20)
        .put(0, m.airspeed)
        .put(4, m.groundspeed)
        .put(8, m.alt)
        .put(12, m.climb)
        .put(16, m.heading)
        .put(18, m.throttle)
        .take();
}

Bytes payload(const BatteryStatus& m) {
    PayloadWriter w(54);
    w.put(0, m.currentConsumed).put(4, m.energyConsumed).put(8, m.temperature);
    for (int i = 0; i < 10; ++i) w.put(10 + 2 * i, m.voltages[i]);
    w.put(30, m.currentBattery).put(32, m.id).put(33, m.batteryFunction).put(34, m.type);
    w.put(35, m.batteryRemaining);
    return w.take();
}

}  // namespace mavsim
