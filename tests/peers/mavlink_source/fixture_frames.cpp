/*
 * Supplies both sides of a byte-for-byte comparison: frames read from a text file of hex strings,
 * and the message values those frames are expected to encode. Each usable line becomes a map entry
 * keyed by its first two words, while a malformed line is passed over without an error. The values
 * must stay in step with the file, or the comparison fails.
 */
#include "tests/peers/mavlink_source/fixture_frames.h"

#include <fstream>
#include <numbers>
#include <sstream>

namespace mavsim {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits make one byte, high digit first, so "1F" gives 1 * 16 + 15 = 31. After a bad digit,
// out still holds the bytes decoded before it, so a caller must discard it when the result is
// false.
bool hexBytes(const std::string& text, Bytes& out) {
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return true;
}

}  // namespace

std::map<std::string, Bytes> loadFixtureFrames(const std::string& path) {
    std::map<std::string, Bytes> frames;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, protocol, hex;
        if (!(fields >> name >> protocol >> hex)) continue;
        Bytes bytes;
        // Storing only after a full decode keeps partial frames out of the map. A repeated name
        // and protocol replaces the earlier entry.
        if (!hexBytes(hex, bytes)) continue;
        frames[name + " " + protocol] = bytes;
    }
    return frames;
}

FixtureMessages fixtureMessages() {
    FixtureMessages f;
    f.heartbeat = {.customMode = 5, .type = 2, .autopilot = 3, .baseMode = 0xD1, .systemStatus = 4,
                   .mavlinkVersion = 3};

    f.sysStatus.sensorsPresent = f.sysStatus.sensorsEnabled = f.sysStatus.sensorsHealth = 0x0020FC2F;
    f.sysStatus.load = 250;
    f.sysStatus.voltageBattery = 12600;
    f.sysStatus.currentBattery = 1500;
    f.sysStatus.batteryRemaining = 76;

    // Latitude and longitude are degrees times 1e7, so 557558000 is 55.7558 degrees.
    f.gpsRawInt = {.timeUsec = 123456789, .lat = 557558000, .lon = 376173000, .alt = 152340,
                   .eph = 120, .epv = 200, .vel = 1234, .cog = 9000, .fixType = 3,
                   .satellitesVisible = 14};

    f.attitude = {.timeBootMs = 100000, .roll = 0.1f, .pitch = -0.2f,
                  .yaw = static_cast<float>(-std::numbers::pi / 2), .rollspeed = 0.01f,
                  .pitchspeed = -0.02f, .yawspeed = 0.03f};

    f.globalPositionInt = {.timeBootMs = 100200, .lat = 557558000, .lon = 376173000, .alt = 180000,
                           .relativeAlt = 30250, .vx = 300, .vy = -400, .vz = 0, .hdg = 12345};

    f.vfrHud = {.airspeed = 9.5f, .groundspeed = 8.25f, .alt = 180.5f, .climb = 0.5f, .heading = 271,
                .throttle = 45};

    f.batteryStatus.currentConsumed = 450;
    f.batteryStatus.energyConsumed = 1000;
    f.batteryStatus.temperature = 3000;
    // Three cells at 4100 mV; 0xFFFF marks the other seven as unused.
    const std::uint16_t cells[10] = {4100, 4100, 4100, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    for (int i = 0; i < 10; ++i) f.batteryStatus.voltages[i] = cells[i];
    f.batteryStatus.currentBattery = 1200;
    f.batteryStatus.id = 0;
    f.batteryStatus.batteryFunction = 1;
    f.batteryStatus.type = 3;
    f.batteryStatus.batteryRemaining = 64;
    return f;
}

}  // namespace mavsim
