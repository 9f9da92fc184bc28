// One record of a telemetry log as the viewer shows it, with the link and
// joystick state that held after it, and the loaded log that hands them
// out.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <array>
#include <vector>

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

// Positions in an EntryList, ascending.
using EntryIndex = QList<int>;

// A loaded log, kept about as small as the file: a day's log holds some
// 600 000 records, and a long one many times that. Per record it keeps the
// time as written and one word (kind, state, and the ping, board values,
// event code or the row of its channels); the channels and the host texts
// sit in lists of their own, and the moment on the timeline is the time
// plus an offset that changes only where the time steps back. Entries are
// handed out by value.
class EntryList {
public:
    qsizetype size() const { return static_cast<qsizetype>(times_.size()); }
    bool isEmpty() const { return times_.empty(); }
    Entry operator[](qsizetype i) const;
    Entry constFirst() const { return (*this)[0]; }
    Entry constLast() const { return (*this)[size() - 1]; }

    // The parts of entry i that playback and painting read, without the rest.
    qint64 momentOf(qsizetype i) const;
    EntryKind kindOf(qsizetype i) const { return static_cast<EntryKind>(words_[i] & kKindMask); }
    quint8 codeOf(qsizetype i) const;
    // The channels of entry i, which must be a Channels entry.
    const std::array<qint16, 16>& channelsOf(qsizetype i) const { return channels_[words_[i] >> kPayloadShift]; }
    // The index of the last entry whose moment is not after t; -1 when all are.
    qsizetype lastAtOrBefore(qint64 t) const;
    // The memory the entries take (their lists' room and the host texts).
    qsizetype bytesHeld() const;

    // Building, in file order (the reader). Room for the counts first.
    void reserve(qsizetype entries, qsizetype channelRecords);
    void appendChannels(quint32 time, qint64 at, const std::array<qint16, 16>& values, bool link, bool joy);
    void appendPing(quint32 time, qint64 at, quint16 ms, bool link, bool joy);
    void appendBoard(quint32 time, qint64 at, quint8 cpu, quint8 temp, bool link, bool joy);
    void appendEvent(quint32 time, qint64 at, quint8 code, QByteArray utf8Text, bool link, bool joy);
    void clear();

private:
    static constexpr quint32 kKindMask = 0x3;
    static constexpr quint32 kLinkBit = 0x4;
    static constexpr quint32 kJoyBit = 0x8;
    static constexpr int kPayloadShift = 4;
    struct Segment {
        qsizetype first;  // the first entry it holds
        qint64 offset;    // moment minus time for its entries
    };
    struct Text {
        qsizetype entry;
        QByteArray utf8;
    };
    void append(quint32 time, qint64 at, EntryKind kind, quint32 payload, bool link, bool joy);
    const Segment& segmentOf(qsizetype i) const;

    std::vector<quint32> times_;
    std::vector<quint32> words_;
    std::vector<std::array<qint16, 16>> channels_;
    std::vector<Segment> segments_;
    std::vector<Text> texts_;  // the non-empty host texts, by entry
};
