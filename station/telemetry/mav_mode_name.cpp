/*
 * Turns a vehicle's autopilot, type and custom mode into display text. ArduPilot numbers go
 * through a table picked by vehicle type, PX4 numbers through a single table. A nonzero number
 * without a name falls back to numbered text, which alone is translated.
 */
#include <QObject>

#include <cstdint>
#include <iterator>

#include "station/telemetry/mav_telemetry.h"

namespace {

constexpr int kArduPilot = 3;
constexpr int kPx4 = 12;

// ArduPilot's mode numbers, by vehicle; nullptr where a number is unused.
constexpr const char* kPlaneModes[] = {
    "Manual",  "Circle",   "Stabilize", "Training",     "Acro",       "FBWA",     "FBWB",
    "Cruise",  "Autotune", nullptr,     "Auto",         "RTL",        "Loiter",   "Takeoff",
    "Avoid ADSB", "Guided", "Initialising", "QStabilize", "QHover", "QLoiter", "QLand",
    "QRTL", "QAutotune", "QAcro", "Thermal", "Loiter to QLand", "Autoland"};
constexpr const char* kRoverModes[] = {
    "Manual", "Acro", nullptr, "Steering", "Hold", "Loiter", "Follow", "Simple", "Dock",
    "Circle", "Auto", "RTL",  "Smart RTL", nullptr, nullptr, "Guided", "Initialising"};
constexpr const char* kCopterModes[] = {
    "Stabilize", "Acro",    "Altitude Hold", "Auto",       "Guided",   "Loiter",   "RTL",
    "Circle",    nullptr,   "Land",          nullptr,      "Drift",    nullptr,    "Sport",
    "Flip",      "Autotune", "PosHold",      "Brake",      "Throw",    "Avoid ADSB",
    "Guided No GPS", "Smart RTL", "Flow Hold", "Follow",   "ZigZag",   "System ID",
    "Autorotate", "Auto RTL", "Turtle"};
// PX4's main modes 1..7 (bits 16-23 of the custom mode).
constexpr const char* kPx4MainModes[] = {nullptr,  "Manual", "Altctl",   "Posctl",
                                         "Auto",   "Acro",   "Offboard", "Stabilized"};

// Null means a gap in the table or a number past its end.
template <std::size_t N>
const char* lookup(const char* const (&table)[N], std::uint32_t number) {
    return number < N ? table[number] : nullptr;
}

// A type not listed here, even the default 0, is read with the copter names.
const char* arduPilotMode(int vehicleType, std::uint32_t number) {
    switch (vehicleType) {
    case 1: case 19: case 20: case 21: return lookup(kPlaneModes, number);  // fixed wing, VTOLs
    case 10: return lookup(kRoverModes, number);                             // ground rover
    default: return lookup(kCopterModes, number);
    }
}

QString numbered(std::uint32_t customMode) { return QObject::tr("режим %1").arg(customMode); }

}  // namespace

QString mavModeName(const MavTelemetry& t) {
    if (t.autopilot == kArduPilot) {
        // Only the low byte picks the name, while the fallback shows the whole value: copter mode
        // 8 is a gap and gives "режим 8".
        const char* name = arduPilotMode(t.vehicleType, t.customMode & 0xFF);
        return name ? QString::fromLatin1(name) : numbered(t.customMode);
    }
    // 0x00030000 gives 3, "Posctl"; main mode 0 or above 7 falls through to the last return.
    if (t.autopilot == kPx4) {
        if (const char* name = lookup(kPx4MainModes, (t.customMode >> 16) & 0xFF))
            return QString::fromLatin1(name);
    }
    // Zero is also the default before any heartbeat, so it gives an empty string, not a number.
    return t.customMode == 0 ? QString() : numbered(t.customMode);
}
