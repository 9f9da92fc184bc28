// One record of a telemetry log as the viewer keeps it, with the link and
// joystick state that held after it.
#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

#include <array>

// What a record was. Numbered from 0, unlike the type byte in the file (1..4).
enum class EntryKind : quint8 {
    Channels = 0,
    Ping = 1,
    Event = 2,
    Board = 3,
};

// The event codes that change the state carried along, and the one that
// carries a text; every other code is a session start as far as the viewer
// is concerned.
namespace EventCode {
inline constexpr quint8 JoyConnected = 1;
inline constexpr quint8 JoyDisconnected = 2;
inline constexpr quint8 LinkUp = 3;
inline constexpr quint8 LinkDown = 4;
inline constexpr quint8 SessionStart = 5;
inline constexpr quint8 DeviceConnected = 6;
}  // namespace EventCode

// Fields are ordered for size: a 24-hour log holds some 600 000 of them.
struct Entry {
    // The record's moment on the log's own timeline (ms): the first record's
    // time, then every step between neighbours, never negative. A step back
    // of more than half a day is the passage of midnight and counts as the
    // rest of the day; a smaller one (the clock was set back) counts as 0.
    // Seeking, playback and durations use this, never `time`.
    qint64 at = 0;
    QString text;                       // DeviceConnected events: the host, else empty
    std::array<qint16, 16> channels{};  // Channels records, else 0
    // The record's time as written: ms since local midnight.
    quint32 time = 0;
    int ping = 0;                       // Ping records: round trip in ms, else 0
    int cpu = -1;                       // Board records: CPU load in %, else -1
    int temp = -1;                      // Board records: temperature in °C, else -1
    EntryKind kind = EntryKind::Channels;
    quint8 code = 0;                    // Event records: the event code, else 0
    bool linkUp = true;                 // link state after this record
    bool joyConnected = false;          // joystick state after this record
};
// Its members move by plain copies, which lets a growing list reallocate.
Q_DECLARE_TYPEINFO(Entry, Q_RELOCATABLE_TYPE);

using EntryList = QList<Entry>;
// Positions in an EntryList, ascending.
using EntryIndex = QList<int>;
