// The telemetry log of a run: telem_logs/telem_<yyyy-MM-dd_HH-mm-ss>.tlog in
// the program's folder, created at the first record. The file holds the 8
// ASCII bytes "TXLOG001", then records back to back: the type (1 byte), the
// milliseconds since local midnight (4 bytes, little-endian) and a payload
// whose size the type fixes. The viewer reads these files; the layout
// never changes.
#pragma once

#include <QString>

#include <array>
#include <cstddef>

// The file's first bytes.
inline constexpr char kTelemMagic[] = "TXLOG001";
inline constexpr std::size_t kTelemMagicSize = 8;

// Byte 0 of a record, with the payload it carries.
enum class TelemRecordType : quint8 {
    Channels = 1,  // 16 channel values, signed 16-bit little-endian, channel 0 first
    Ping = 2,      // round trip in ms, unsigned 16-bit
    Event = 3,     // a TelemEventCode; code 6 then a length byte n and n bytes of UTF-8
    Board = 4,     // CPU load in percent (1 byte), temperature in °C (1 byte)
};

// The event of an Event record.
enum class TelemEventCode : quint8 {
    JoyConnected = 1,
    JoyDisconnected = 2,
    LinkUp = 3,
    LinkDown = 4,
    SessionStart = 5,
    DeviceConnected = 6,
};

// Whole record sizes: type and time, then the payload.
inline constexpr std::size_t kTelemRecordHead = 5;
inline constexpr std::size_t kTelemChannelsSize = kTelemRecordHead + 32;
inline constexpr std::size_t kTelemPingSize = kTelemRecordHead + 2;
inline constexpr std::size_t kTelemEventSize = kTelemRecordHead + 1;  // 7 + n for DeviceConnected
inline constexpr std::size_t kTelemBoardSize = kTelemRecordHead + 2;

// The writer. Each call appends one whole record straight to the system;
// none reports a failure to its caller: a record that cannot be written (no
// folder, a full disk) is lost, a warning says so once per outage, the file
// keeps only whole records, and the next record tries the run's file
// again. Safe from any thread.
namespace TelemetryLog {

// The 16 channel values as they are.
void channels(const std::array<qint16, 16>& values);
// A ping round trip, clamped to 0..65535 ms.
void ping(int ms);
// The board's CPU load clamped to 0..100 and its temperature to 0..255.
void board(int cpu, int temp);
// An event: kind "JOY" (text beginning "connected": JoyConnected, else
// JoyDisconnected), "LINK" (text "up": LinkUp, else LinkDown), "CONN"
// (DeviceConnected with the text's first 255 UTF-8 bytes), any other kind
// SessionStart. Kinds and texts compare exactly, with case.
void event(const QString& kind, const QString& text);

}  // namespace TelemetryLog
