// The MAVLink parser over frames from two independent writers: node-mavlink
// (the fixture) and the test peers' own writer and simulated vehicle; the
// length rules, cut and foreign datagrams, and the display names.
#include <gtest/gtest.h>

#include <QByteArray>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "station/telemetry/mav_parser.h"
#include "tests/station/base/qt_printers.h"
#include "tests/peers/mavlink_source/fixture_frames.h"
#include "tests/peers/mavlink_source/sim_vehicle.h"

namespace {

using mavsim::Bytes;
using mavsim::Protocol;

// The QByteArray constructor with pointer and size makes a deep copy, so the result owns its bytes
// and the temporaries the callers pass may die at once. The size is given because payloads hold
// zero bytes; without it the copy would stop at the first one.
QByteArray qbytes(const Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

// For whole frames as the peer's writer makes them. In MAVLink 2 the writer drops trailing zeros
// of the payload, so a case that needs its last field on the wire has to give that field a nonzero
// value.
template <typename Message>
QByteArray frameOf(Protocol p, const Message& m) {
    return qbytes(mavsim::frame(p, {}, m));
}

// A frame with a payload of exactly these bytes (MAVLink 1, so that no
// trailing zeros are dropped unless the test drops them).
QByteArray rawFrame(const mavsim::MessageKind& kind, const Bytes& payload) {
    return qbytes(mavsim::writeFrame(Protocol::V1, {}, kind.id, kind.crcExtra, payload));
}

// The payload of a message cut to n bytes.
template <typename Message>
Bytes cut(const Message& m, std::size_t n) {
    // Cutting the serialized payload, not the struct, puts the cut at a wire offset. The callers
    // pass an n below the message's full length; a larger one would pad with zeros instead of
    // cutting.
    Bytes p = mavsim::payload(m);
    p.resize(n);
    return p;
}

// The tests that expect "nothing changed" rest on this function, so a field added to MavTelemetry
// has to be added here too, or a change to it goes unnoticed. Values are compared exactly, without
// a tolerance, because a kept value must be the same value.
bool sameState(const MavTelemetry& a, const MavTelemetry& b) {
    // NaN does not equal itself, so two states that both hold NaN in a field would count as
    // different without the second half. Equal infinities already pass the first half.
    const auto same = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
    return a.valid == b.valid && a.armed == b.armed && a.customMode == b.customMode &&
           a.autopilot == b.autopilot && a.vehicleType == b.vehicleType && same(a.rollDeg, b.rollDeg) &&
           same(a.pitchDeg, b.pitchDeg) && same(a.batteryVoltage, b.batteryVoltage) &&
           a.batteryRemaining == b.batteryRemaining && a.gpsFixType == b.gpsFixType &&
           a.satellites == b.satellites && same(a.headingDeg, b.headingDeg) &&
           same(a.relativeAlt, b.relativeAlt) && same(a.gpsAlt, b.gpsAlt) && same(a.vfrAlt, b.vfrAlt) &&
           same(a.positionSpeed, b.positionSpeed) && same(a.vfrGroundSpeed, b.vfrGroundSpeed) &&
           same(a.gpsSpeed, b.gpsSpeed);
}

// Every message of the fixture, from node-mavlink's MAVLink 1 and 2 frames.
TEST(MavParser, ReadsFramesOfAnotherImplementation) {
    // 14 is the seven messages read below, each as MAVLink 1 and as MAVLink 2. The assertion stops
    // the test here if the fixture is short, before the lookups by name.
    const auto fixture = mavsim::loadFixtureFrames(TARVEX_MAVLINK_FIXTURE);
    ASSERT_EQ(fixture.size(), 14u);
    for (const char* protocol : {"v1", "v2"}) {
        SCOPED_TRACE(protocol);
        MavParser parser;
        // Every feed returns the accumulated state, so overwriting t in the loop loses nothing:
        // the last value holds the fields of all six messages.
        MavTelemetry t;
        // The order matters for the heading, which ATTITUDE, GLOBAL_POSITION_INT and VFR_HUD can
        // each set; the last one fed wins. BATTERY_STATUS is left out here because it would
        // replace the voltage and charge of SYS_STATUS before they are checked.
        for (const char* name : {"HEARTBEAT", "SYS_STATUS", "GPS_RAW_INT", "ATTITUDE",
                                 "GLOBAL_POSITION_INT", "VFR_HUD"})
            t = parser.feed(qbytes(fixture.at(std::string(name) + " " + protocol)));
        EXPECT_TRUE(t.valid);
        EXPECT_TRUE(t.armed);
        EXPECT_EQ(t.autopilot, 3);
        EXPECT_EQ(t.vehicleType, 2);
        EXPECT_EQ(t.customMode, 5u);
        // The name comes from three fields together: autopilot 3 with vehicle type 2 selects the
        // copter names, and custom mode 5 is Loiter there.
        EXPECT_EQ(mavModeName(t), "Loiter");
        EXPECT_DOUBLE_EQ(t.batteryVoltage, 12.6);
        EXPECT_EQ(t.batteryRemaining, 76);
        EXPECT_DOUBLE_EQ(t.gpsAlt, 152.34);
        EXPECT_DOUBLE_EQ(t.gpsSpeed, 12.34);
        EXPECT_EQ(t.gpsFixType, 3);
        EXPECT_EQ(t.satellites, 14);
        // The message carries radians as 32-bit floats and the state holds degrees: 0.1 rad
        // becomes about 5.73. The tolerance covers the float's rounding of 0.1.
        EXPECT_NEAR(t.rollDeg, 0.1 * 180 / std::numbers::pi, 1e-5);
        EXPECT_NEAR(t.pitchDeg, -0.2 * 180 / std::numbers::pi, 1e-5);
        EXPECT_DOUBLE_EQ(t.relativeAlt, 30.25);
        // Speeds and altitudes from different messages stay in separate fields, so 5.0 here, 8.25
        // from VFR_HUD and 12.34 from GPS_RAW_INT can stand side by side.
        EXPECT_DOUBLE_EQ(t.positionSpeed, 5.0);
        EXPECT_DOUBLE_EQ(t.vfrGroundSpeed, 8.25);
        EXPECT_DOUBLE_EQ(t.vfrAlt, 180.5);
        EXPECT_EQ(t.headingDeg, 271);  // VFR_HUD came last

        // Fed to the same parser, so this shows BATTERY_STATUS taking over from SYS_STATUS: the
        // voltage goes from 12.6 to 12.3 and the charge from 76 to 64.
        t = parser.feed(qbytes(fixture.at(std::string("BATTERY_STATUS ") + protocol)));
        EXPECT_DOUBLE_EQ(t.batteryVoltage, 12.3);
        EXPECT_EQ(t.batteryRemaining, 64);
    }
}

// One case: datagrams fed to a fresh parser in order, then a check of the
// state after the last one.
struct Case {
    // Printed through SCOPED_TRACE, so a failure inside a shared check can be traced to its row.
    const char* name;
    std::vector<QByteArray> datagrams;
    std::function<void(const MavTelemetry&)> check;
};

TEST(MavParser, MessagesAndTheirLengthRules) {
    using namespace mavsim;
    Heartbeat ardupilot;
    ardupilot.autopilot = 3;
    ardupilot.type = 1;
    ardupilot.customMode = 10;
    // 0x80 is the armed bit of the base mode. The rest of the byte stays clear, so the armed
    // result can come from this bit alone.
    ardupilot.baseMode = 0x80;
    // A copy that still carries the armed bit and custom mode 10. That the state shows neither
    // proves the parser skipped them for autopilot 0, not that they were absent.
    Heartbeat noAutopilot = ardupilot;
    noAutopilot.autopilot = 0;

    SysStatus sys;
    sys.voltageBattery = 11100;
    sys.batteryRemaining = 55;
    // A voltage of 0 counts as no reading, so the 11.1 V of the earlier frame has to survive.
    SysStatus sysNoVoltage = sys;
    sysNoVoltage.voltageBattery = 0;
    // Fed after sys, which reported 55. SYS_STATUS fills the remaining charge only while none is
    // known, so this 20 is not taken; BATTERY_STATUS, in contrast, overwrites it.
    SysStatus sysLater = sys;
    sysLater.batteryRemaining = 20;

    Attitude att;
    att.roll = 0.5f;
    att.pitch = -0.25f;
    // -90 degrees, which must be wrapped into a compass heading: -90 + 360 = 270.
    att.yaw = static_cast<float>(-std::numbers::pi / 2);
    // Pitch stays finite here, so the case shows that each angle is judged alone: the bad roll and
    // yaw are skipped while the pitch of the same frame is taken.
    Attitude attNan = att;
    attNan.roll = std::numeric_limits<float>::quiet_NaN();
    attNan.yaw = std::numeric_limits<float>::infinity();
    Attitude attWideYaw = att;
    // 100 rad is about 5729.58 degrees; taking off 15 whole turns, 5400, leaves 329.58. Adding or
    // subtracting a single turn would not be enough.
    attWideYaw.yaw = 100.0f;  // beyond one turn: still a heading within 0..360

    // Raw units on the wire: millimetres for the altitude, cm/s for the speeds and hundredths of a
    // degree for the heading. The speeds form a 3-4-5 triangle: the root of 300² + 400² is 500
    // cm/s, exactly 5.0 m/s.
    GlobalPositionInt gpi;
    gpi.relativeAlt = 12500;
    gpi.vx = 300;
    gpi.vy = 400;
    gpi.hdg = 9000;
    GlobalPositionInt gpiNoHeading = gpi;
    // 0xFFFF marks the heading as unknown. Read as a number it would give 655.35 degrees.
    gpiNoHeading.hdg = 0xFFFF;

    VfrHud vfr;
    vfr.groundspeed = 3.5f;
    vfr.alt = 99.5f;
    vfr.heading = 45;
    vfr.throttle = 30;  // MAVLink 2 would otherwise drop the heading's zero high byte
    VfrHud vfrIdle = vfr;
    // The payload now ends in the heading bytes 2D 00 and the throttle bytes 00 00. MAVLink 2
    // drops the three zeros, so 17 of 20 bytes arrive and the heading has only its low byte. The
    // parser then keeps the old heading.
    vfrIdle.throttle = 0;
    VfrHud vfrNoHeading = vfr;
    vfrNoHeading.heading = -1;
    VfrHud vfrNan = vfr;
    vfrNan.groundspeed = std::numeric_limits<float>::quiet_NaN();
    // Both fields are made non-finite with opposite kinds of value, so a check for NaN alone would
    // let the altitude through.
    vfrNan.alt = -std::numeric_limits<float>::infinity();

    GpsRawInt gps;
    gps.alt = 151000;
    gps.vel = 250;
    gps.fixType = 4;
    gps.satellitesVisible = 9;

    BatteryStatus battery;
    // Cells are in millivolts and add up: 3 × 4100 = 12300, or 12.3 V. In the case cut to 15 bytes
    // the third cell keeps only the low byte of 0x1004, which is 4, so the sum is 4100 + 4100 + 4
    // = 8204 mV.
    battery.voltages[0] = battery.voltages[1] = battery.voltages[2] = 4100;
    battery.batteryRemaining = 80;
    BatteryStatus battery1 = battery;
    battery1.id = 1;
    BatteryStatus batteryUnknown = battery;
    // -1 means the charge is unknown. BATTERY_STATUS stores it even over the 55 from an earlier
    // SYS_STATUS, so the state does not hold on to an outdated charge.
    batteryUnknown.batteryRemaining = -1;

    // A heading other than the default lets a case tell "kept" from "never set" or "reset to 0".
    const QByteArray heading200 = frameOf(Protocol::V2, gpi);  // heading 90 before each case below

    // Rows that expect valid to be false feed one datagram to a new parser, so the flag shows
    // whether that datagram was accepted. The first row has a complete header and checksum but no
    // payload, which is not enough. In the last row the id differs from ATTITUDE's only in its
    // third byte; a parser reading fewer bytes of it would accept the frame as an attitude.
    const Case cases[] = {
        {"8-byte heartbeat with empty payload",
         {QByteArray::fromHex("fe00000101000000")},
         [](const MavTelemetry& t) { EXPECT_FALSE(t.valid); }},
        {"heartbeat of an autopilot",
         {frameOf(Protocol::V2, ardupilot)},
         [](const MavTelemetry& t) {
             EXPECT_TRUE(t.valid);
             EXPECT_TRUE(t.armed);
             EXPECT_EQ(t.autopilot, 3);
             EXPECT_EQ(t.vehicleType, 1);
             EXPECT_EQ(t.customMode, 10u);
         }},
        {"heartbeat of autopilot 0 sets valid only",
         {frameOf(Protocol::V2, noAutopilot)},
         [](const MavTelemetry& t) {
             EXPECT_TRUE(t.valid);
             EXPECT_EQ(t.autopilot, 0);
             EXPECT_EQ(t.customMode, 0u);
             EXPECT_FALSE(t.armed);
         }},
        {"heartbeat of 6 bytes",
         {rawFrame(kHeartbeat, cut(ardupilot, 6))},
         [](const MavTelemetry& t) { EXPECT_FALSE(t.valid); }},
        {"heartbeat of 7 bytes: the autopilot and the armed bit are there",
         {rawFrame(kHeartbeat, cut(ardupilot, 7))},
         [](const MavTelemetry& t) {
             // Base mode is the seventh payload byte, after the custom mode (4 bytes), the type
             // and the autopilot. This is the shortest heartbeat the parser takes; with 6 bytes
             // the armed bit would be missing.
             EXPECT_TRUE(t.valid);
             EXPECT_TRUE(t.armed);
         }},
        {"sys status",
         {frameOf(Protocol::V1, sys)},
         [](const MavTelemetry& t) {
             EXPECT_DOUBLE_EQ(t.batteryVoltage, 11.1);
             EXPECT_EQ(t.batteryRemaining, 55);
         }},
        {"sys status with voltage 0 keeps the voltage, sets valid",
         {frameOf(Protocol::V1, sys), frameOf(Protocol::V1, sysNoVoltage)},
         [](const MavTelemetry& t) {
             EXPECT_TRUE(t.valid);
             EXPECT_DOUBLE_EQ(t.batteryVoltage, 11.1);
         }},
        {"a second sys status keeps the remaining charge",
         {frameOf(Protocol::V1, sys), frameOf(Protocol::V1, sysLater)},
         [](const MavTelemetry& t) { EXPECT_EQ(t.batteryRemaining, 55); }},
        {"sys status of 15 bytes",
         {rawFrame(kSysStatus, cut(sys, 15))},
         [](const MavTelemetry& t) { EXPECT_FALSE(t.valid); }},
        {"sys status of 30 bytes: voltage but no remaining charge",
         {rawFrame(kSysStatus, cut(sys, 30))},
         [](const MavTelemetry& t) {
             // The voltage lies in bytes 14 and 15 and the remaining charge in byte 30. So 15
             // bytes cut the voltage in half and the frame is refused, while 30 bytes hold all but
             // the charge, which stays at its default of -1.
             EXPECT_DOUBLE_EQ(t.batteryVoltage, 11.1);
             EXPECT_EQ(t.batteryRemaining, -1);
         }},
        {"attitude with yaw -pi/2",
         {frameOf(Protocol::V2, att)},
         [](const MavTelemetry& t) {
             EXPECT_NEAR(t.rollDeg, 28.6478897, 1e-5);
             EXPECT_NEAR(t.pitchDeg, -14.3239449, 1e-5);
             EXPECT_NEAR(t.headingDeg, 270, 1e-5);
         }},
        {"attitude of 12 bytes",
         {rawFrame(kAttitude, cut(att, 12))},
         [](const MavTelemetry& t) { EXPECT_FALSE(t.valid); }},
        {"attitude of 13 bytes: yaw's missing bytes read as zero",
         {heading200, rawFrame(kAttitude, cut(att, 13))},
         [](const MavTelemetry& t) {
             // Roll and pitch end at byte 12, so they are whole here. With 12 bytes there is no
             // trace of yaw and the message is refused; one more byte is enough to have it
             // accepted.
             EXPECT_NEAR(t.rollDeg, 28.6478897, 1e-5);
             EXPECT_GE(t.headingDeg, 0);
             EXPECT_LE(t.headingDeg, 360);
             // The heading must have been rewritten from the partial yaw, not kept from the frame
             // before. Its exact value is left open.
             EXPECT_NE(t.headingDeg, 90);
         }},
        {"attitude with NaN roll and infinite yaw keeps those fields",
         {heading200, frameOf(Protocol::V2, attNan)},
         [](const MavTelemetry& t) {
             EXPECT_TRUE(t.valid);
             // 0 is the default, as no earlier frame set a roll.
             EXPECT_EQ(t.rollDeg, 0);
             EXPECT_NEAR(t.pitchDeg, -14.3239449, 1e-5);
             EXPECT_EQ(t.headingDeg, 90);
         }},
        {"attitude with a yaw of many turns stays a heading",
         {frameOf(Protocol::V2, attWideYaw)},
         [](const MavTelemetry& t) {
             EXPECT_NEAR(t.headingDeg, std::fmod(100.0 * 180 / std::numbers::pi, 360.0), 1e-3);
         }},
        {"global position: speed from vx, vy and heading from hdg",
         {frameOf(Protocol::V2, gpi)},
         [](const MavTelemetry& t) {
             EXPECT_DOUBLE_EQ(t.positionSpeed, 5.0);
             EXPECT_DOUBLE_EQ(t.relativeAlt, 12.5);
             EXPECT_DOUBLE_EQ(t.headingDeg, 90);
         }},
        {"global position with hdg unknown keeps the heading",
         {frameOf(Protocol::V2, vfr), frameOf(Protocol::V2, gpiNoHeading)},
         [](const MavTelemetry& t) { EXPECT_EQ(t.headingDeg, 45); }},
        {"global position of 27 bytes keeps the heading",
         {frameOf(Protocol::V2, vfr), rawFrame(kGlobalPositionInt, cut(gpi, 27))},
         [](const MavTelemetry& t) {
             // The heading takes the last two bytes of the 28, so this cut leaves only its low
             // byte. Half a heading is not used, while the speeds before it are whole and still
             // count.
             EXPECT_EQ(t.headingDeg, 45);
             EXPECT_DOUBLE_EQ(t.positionSpeed, 5.0);
         }},
        {"vfr hud",
         {frameOf(Protocol::V1, vfr)},
         [](const MavTelemetry& t) {
             EXPECT_DOUBLE_EQ(t.vfrGroundSpeed, 3.5);
             EXPECT_DOUBLE_EQ(t.vfrAlt, 99.5);
             EXPECT_EQ(t.headingDeg, 45);
         }},
        {"vfr hud of 17 bytes keeps the heading",
         {heading200, rawFrame(kVfrHud, cut(vfr, 17))},
         [](const MavTelemetry& t) {
             // The low byte of the heading, 45, is in these 17 bytes, yet the parser takes the
             // field only when both bytes are there. The altitude of the same frame is still read.
             EXPECT_EQ(t.headingDeg, 90);
             EXPECT_DOUBLE_EQ(t.vfrAlt, 99.5);
         }},
        {"vfr hud in MAVLink 2 at zero throttle and a heading below 256: 17 bytes, heading kept",
         {heading200, frameOf(Protocol::V2, vfrIdle)},
         [](const MavTelemetry& t) {
             EXPECT_EQ(t.headingDeg, 90);
             EXPECT_DOUBLE_EQ(t.vfrGroundSpeed, 3.5);
         }},
        {"vfr hud with heading -1 keeps the heading",
         {heading200, frameOf(Protocol::V1, vfrNoHeading)},
         [](const MavTelemetry& t) { EXPECT_EQ(t.headingDeg, 90); }},
        {"vfr hud with NaN speed and infinite altitude keeps those fields",
         {frameOf(Protocol::V1, vfr), frameOf(Protocol::V1, vfrNan)},
         [](const MavTelemetry& t) {
             // The values of the first frame must outlive the second. Storing NaN would also spoil
             // later comparisons and arithmetic.
             EXPECT_DOUBLE_EQ(t.vfrGroundSpeed, 3.5);
             EXPECT_DOUBLE_EQ(t.vfrAlt, 99.5);
         }},
        {"gps raw",
         {frameOf(Protocol::V2, gps)},
         [](const MavTelemetry& t) {
             EXPECT_DOUBLE_EQ(t.gpsAlt, 151.0);
             EXPECT_DOUBLE_EQ(t.gpsSpeed, 2.5);
             EXPECT_EQ(t.gpsFixType, 4);
             EXPECT_EQ(t.satellites, 9);
         }},
        {"battery status: three cells of 4.1 V",
         {frameOf(Protocol::V2, battery)},
         [](const MavTelemetry& t) {
             EXPECT_DOUBLE_EQ(t.batteryVoltage, 12.3);
             EXPECT_EQ(t.batteryRemaining, 80);
         }},
        {"battery status of battery 1 changes nothing",
         {frameOf(Protocol::V1, battery1)},
         [](const MavTelemetry& t) { EXPECT_FALSE(t.valid); }},
        {"battery status cut before the id counts as battery 0",
         {rawFrame(kBatteryStatus, cut(battery1, 32))},
         [](const MavTelemetry& t) {
             // The battery id is the byte just after the 32 kept here, so the 1 set in battery1 is
             // gone and the message counts as battery 0. The remaining charge lies further on and
             // stays at -1.
             EXPECT_TRUE(t.valid);
             EXPECT_DOUBLE_EQ(t.batteryVoltage, 12.3);
             EXPECT_EQ(t.batteryRemaining, -1);
         }},
        {"battery status: a cell with only its low byte counts that byte",
         {rawFrame(kBatteryStatus, cut(battery, 15))},  // cells 0, 1 whole; low byte 0x04 of cell 2
         [](const MavTelemetry& t) { EXPECT_DOUBLE_EQ(t.batteryVoltage, 8.204); }},
        {"battery status of 10 bytes: no cell, still valid",
         {rawFrame(kBatteryStatus, cut(battery, 10))},
         [](const MavTelemetry& t) {
             // The first 10 bytes hold the fields before the cell voltages, so there is nothing to
             // add up. The message still marks the state as valid.
             EXPECT_TRUE(t.valid);
             EXPECT_EQ(t.batteryVoltage, 0);
         }},
        {"battery status sets remaining -1 too, over sys status",
         {frameOf(Protocol::V1, sys), frameOf(Protocol::V1, batteryUnknown)},
         [](const MavTelemetry& t) { EXPECT_EQ(t.batteryRemaining, -1); }},
        {"an unknown message changes nothing",
         {qbytes(writeFrame(Protocol::V2, {}, 253, 83, Bytes(20, 0x41)))},
         [](const MavTelemetry& t) { EXPECT_FALSE(t.valid); }},
        {"a 24-bit message id is read whole",
         {qbytes(writeFrame(Protocol::V2, {}, 0x10000 | kAttitude.id, 0, payload(att)))},
         [](const MavTelemetry& t) { EXPECT_FALSE(t.valid); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new parser per case, because SYS_STATUS and the kept headings depend on what was fed
        // before.
        MavParser parser;
        MavTelemetry t;
        for (const QByteArray& d : c.datagrams) t = parser.feed(d);
        // Callers may use either the return value of feed or state(); both must show the same
        // values after a datagram.
        EXPECT_TRUE(sameState(t, parser.state()));
        c.check(t);
    }
}

// Datagrams that are no whole frame at their start leave the state alone:
// a frame cut anywhere, its two halves in two datagrams, a frame after
// garbage, a length field beyond the datagram, a MAVLink 2 header of fewer
// than 12 bytes. A frame followed by garbage or by a second frame is read
// (only the first frame counts); a bad checksum is not looked at.
TEST(MavParser, CutForeignAndTrailingBytes) {
    using namespace mavsim;
    GpsRawInt gps;
    gps.alt = 99000;
    gps.fixType = 3;
    // Satellites visible is the last byte of the base payload. Being nonzero, it keeps MAVLink 2
    // from shortening the frame, so the cuts below start from a full payload in both versions.
    gps.satellitesVisible = 11;
    VfrHud vfr;
    vfr.heading = 10;
    vfr.throttle = 50;
    for (Protocol p : {Protocol::V1, Protocol::V2}) {
        SCOPED_TRACE(p == Protocol::V1 ? "v1" : "v2");
        const QByteArray whole = frameOf(p, gps);
        MavParser parser;
        // Starts from a state that differs from the defaults, so a parser that reset itself on a
        // bad datagram would fail too.
        parser.feed(frameOf(p, vfr));
        const MavTelemetry before = parser.state();

        std::vector<QByteArray> unchanged;
        // The last two bytes are the checksum, so the longest piece here lacks exactly one payload
        // byte. For a 38-byte MAVLink 1 frame n runs from 0 to 35. The piece of 36 bytes has its
        // payload whole and belongs to the readable ones below.
        for (int n = 0; n < whole.size() - 2; ++n) unchanged.push_back(whole.left(n));  // payload cut
        unchanged.push_back(whole.mid(whole.size() / 2));                              // second half
        unchanged.push_back(QByteArray("garbage") + whole);
        // One stray byte in front is enough for a refusal: the parser looks for the magic byte at
        // the start only and does not search for it.
        unchanged.push_back(QByteArray(1, '\0') + whole);
        QByteArray tooLong = whole;
        // Byte 1 is the payload length in both versions. 255 claims far more than the datagram
        // holds. Writing to the copy detaches it, so whole keeps its own bytes.
        tooLong[1] = char(0xFF);
        unchanged.push_back(tooLong);
        // One parser takes the whole list, so pieces it stored between datagrams could also show
        // up as a change against before.
        for (const QByteArray& d : unchanged) {
            const MavTelemetry t = parser.feed(d);
            EXPECT_TRUE(sameState(t, before)) << d.toHex().constData();
        }

        QByteArray badCrc = whole;
        // XOR with a nonzero constant is sure to change the byte, whatever the checksum was. The
        // cast is needed because the XOR yields an int.
        badCrc[badCrc.size() - 1] = char(badCrc[badCrc.size() - 1] ^ 0x5A);
        const QByteArray frameThenMore[] = {whole + QByteArray(40, 'x'), whole + frameOf(p, vfr),
                                            whole.left(whole.size() - 2), badCrc};
        for (const QByteArray& d : frameThenMore) {
            // A new parser for each datagram, so the 11 satellites must come from this one and not
            // from an earlier success.
            MavParser fresh;
            fresh.feed(frameOf(p, vfr));
            const MavTelemetry t = fresh.feed(d);
            EXPECT_EQ(t.satellites, 11) << d.toHex().constData();
            EXPECT_DOUBLE_EQ(t.gpsAlt, 99.0);
            // GPS_RAW_INT carries no heading for the state, so the one set by the VFR_HUD frame
            // stays.
            EXPECT_EQ(t.headingDeg, 10);
        }
    }
    MavParser parser;
    // The header breaks off after 7 bytes while its length byte announces 0x1C = 28. The next
    // datagram has a full 10-byte header with length 0 but no checksum, which puts it below the
    // 12-byte minimum.
    EXPECT_FALSE(parser.feed(QByteArray::fromHex("fd1c0000000101")).valid);
    EXPECT_FALSE(parser.feed(QByteArray::fromHex("fd000000000101000000")).valid);  // 10 bytes
}

// Random datagrams, some starting with a magic byte and a large length:
// never a read past the datagram (the sanitizer build checks), and the
// parser stays usable.
TEST(MavParser, RandomBytesAreHarmless) {
    // The seed is fixed and the standard defines the generator's output, so a failure can be
    // repeated with the same datagrams.
    std::mt19937 random(1234);
    MavParser parser;
    for (int i = 0; i < 20000; ++i) {
        // 0 to 63 bytes, so the empty datagram is covered too. A random length byte reaches 255
        // and often points past the end.
        QByteArray d(static_cast<qsizetype>(random() % 64), '\0');
        for (auto& c : d) c = static_cast<char>(random());
        // Purely random bytes would rarely start with a magic byte and would mostly be turned away
        // at once. Every second datagram gets one, 0xFE and 0xFD in turn, so the length and field
        // code is reached.
        if (!d.isEmpty() && i % 2 == 0) d[0] = char(i % 4 == 0 ? 0xFE : 0xFD);
        parser.feed(d);
    }
    // The nonzero throttle keeps the heading's high byte in the MAVLink 2 payload; without it the
    // heading would be ignored.
    const MavTelemetry t = parser.feed(frameOf(Protocol::V2, mavsim::VfrHud{.heading = 77, .throttle = 1}));
    EXPECT_EQ(t.headingDeg, 77);
}

// The simulated vehicle's stream, ten seconds of it at 10 ms steps: the
// parser's state follows the flight.
TEST(MavParser, FollowsTheSimulatedVehicle) {
    for (Protocol p : {Protocol::V1, Protocol::V2}) {
        mavsim::SimOptions options;
        options.protocol = p;
        mavsim::SimVehicle vehicle(options);
        MavParser parser;
        MavTelemetry t;
        // The time of the last frame received. The vehicle keeps moving, so the expected state has
        // to be taken at that moment and not at the end of the loop.
        std::uint64_t last = 0;
        for (std::uint64_t ms = 0; ms <= 10000; ms += 10) {
            for (const Bytes& f : vehicle.framesDue(ms)) {
                t = parser.feed(qbytes(f));
                last = ms;
            }
        }
        const mavsim::VehicleState s = vehicle.stateAt(last);
        EXPECT_TRUE(t.valid);
        EXPECT_TRUE(t.armed);
        EXPECT_EQ(mavModeName(t), "Loiter");
        EXPECT_NEAR(t.headingDeg, s.headingDeg, 0.01);  // ATTITUDE goes last
        EXPECT_NEAR(t.rollDeg, s.rollDeg, 1e-4);
        // The tolerances follow the wire format. Here vx and vy are whole cm/s, so each can be off
        // by up to 0.01 m/s, about 0.014 combined. The VFR_HUD speed is a float and is held to
        // 1e-5, altitudes are whole millimetres and the voltage whole millivolts.
        EXPECT_NEAR(t.positionSpeed, s.speedMs, 0.02);
        EXPECT_NEAR(t.vfrGroundSpeed, s.speedMs, 1e-5);
        EXPECT_NEAR(t.relativeAlt, s.relativeAltM, 1e-3);
        EXPECT_NEAR(t.gpsAlt, s.altMslM, 1e-3);
        EXPECT_NEAR(t.batteryVoltage, s.batteryV, 0.002);
        EXPECT_EQ(t.batteryRemaining, 100);
        EXPECT_EQ(t.satellites, 14);
        EXPECT_EQ(gpsFixName(t.gpsFixType), "3D FIX");
    }
}

TEST(MavParser, ResetGivesTheDefaults) {
    MavParser parser;
    parser.feed(frameOf(Protocol::V2, mavsim::VfrHud{.heading = 5}));
    // A precondition: if the frame had not changed the state, the comparison after the reset would
    // pass without proving anything.
    ASSERT_TRUE(parser.state().valid);
    parser.reset();
    EXPECT_TRUE(sameState(parser.state(), MavTelemetry{}));
}

TEST(MavModeName, ArduPilotPx4AndOthers) {
    // Modes without a name give "режим N" (Russian for "mode N") with the full custom mode: 0x108
    // looks up low byte 8, finds no name and prints 264. For PX4, 8 << 16 prints 524288, and in (7
    // << 16) | 3 the low bits do not affect the name. Mode 0 is a real mode for ArduPilot, but
    // gives an empty name for the others.
    const struct {
        int autopilot;
        int vehicleType;
        std::uint32_t customMode;
        const char* expected;
    } cases[] = {
        // ArduPilot copter (any type not plane or rover), plane and its VTOLs, rover.
        {3, 2, 0, "Stabilize"},        {3, 2, 5, "Loiter"},
        {3, 13, 28, "Turtle"},         {3, 2, 8, "режим 8"},
        {3, 2, 10, "режим 10"},        {3, 2, 12, "режим 12"},
        {3, 2, 29, "режим 29"},        {3, 2, 0x105, "Loiter"},  // only the low byte chooses
        {3, 2, 0x108, "режим 264"},    {3, 1, 0, "Manual"},
        {3, 1, 9, "режим 9"},          {3, 19, 17, "QStabilize"},
        {3, 20, 26, "Autoland"},       {3, 21, 10, "Auto"},
        {3, 1, 27, "режим 27"},        {3, 10, 0, "Manual"},
        {3, 10, 2, "режим 2"},         {3, 10, 13, "режим 13"},
        {3, 10, 14, "режим 14"},       {3, 10, 16, "Initialising"},
        {3, 10, 12, "Smart RTL"},
        // PX4: the main mode in bits 16-23.
        {12, 2, 1u << 16, "Manual"},   {12, 2, 5u << 16, "Acro"},
        {12, 2, (7u << 16) | 3, "Stabilized"}, {12, 2, 8u << 16, "режим 524288"},
        {12, 2, 0, ""},                {12, 2, 3, "режим 3"},
        // Any other autopilot.
        {8, 2, 0, ""},                 {8, 2, 5, "режим 5"},
        {0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        MavTelemetry t;
        t.autopilot = c.autopilot;
        t.vehicleType = c.vehicleType;
        t.customMode = c.customMode;
        // The expected names hold Cyrillic text in UTF-8, hence the explicit conversion. The
        // streamed fields identify the row, as the rows have no names.
        EXPECT_EQ(mavModeName(t), QString::fromUtf8(c.expected))
            << c.autopilot << " " << c.vehicleType << " " << c.customMode;
    }
}

TEST(GpsFixName, AllValues) {
    // -1 and 7 lie just outside the named range and must fall back to the same text as 0.
    const struct {
        int fix;
        const char* expected;
    } cases[] = {{-1, "No GPS"}, {0, "No GPS"},    {1, "No Fix"},    {2, "2D FIX"},   {3, "3D FIX"},
                 {4, "DGPS"},    {5, "RTK Float"}, {6, "RTK Fixed"}, {7, "No GPS"}};
    for (const auto& c : cases) EXPECT_EQ(gpsFixName(c.fix), c.expected) << c.fix;
}

}  // namespace
