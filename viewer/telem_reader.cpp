#include "viewer/telem_reader.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char kMagic[] = "TXLOG001";
constexpr qsizetype kMagicSize = 8;
constexpr qsizetype kHead = 5;  // type and time
constexpr qsizetype kChannelsSize = kHead + 32;
constexpr qsizetype kPingSize = kHead + 2;
constexpr qsizetype kEventSize = kHead + 1;
constexpr qsizetype kBoardSize = kHead + 2;
constexpr qint64 kDayMs = 24 * 3600 * 1000;

quint16 le16(const uchar* p) { return static_cast<quint16>(p[0] | (p[1] << 8)); }

quint32 le32(const uchar* p) {
    return static_cast<quint32>(p[0]) | (static_cast<quint32>(p[1]) << 8) | (static_cast<quint32>(p[2]) << 16) |
           (static_cast<quint32>(p[3]) << 24);
}

// The step on the log's timeline from one record's time to the next one's.
// Times count from local midnight, so a run past midnight falls back by
// almost a day; a clock set back falls back by less and is held still.
qint64 timelineStep(quint32 from, quint32 to) {
    qint64 step = static_cast<qint64>(to) - static_cast<qint64>(from);
    if (step < -kDayMs / 2) step += kDayMs;
    return std::max<qint64>(step, 0);
}

// Sets the state that an event code changes; the others change nothing.
void applyEvent(quint8 code, bool& link, bool& joystick) {
    switch (code) {
    case EventCode::JoyConnected: joystick = true; break;
    case EventCode::JoyDisconnected: joystick = false; break;
    case EventCode::LinkUp: link = true; break;
    case EventCode::LinkDown: link = false; break;
    default: break;
    }
}

// How the record at an offset stands: the bytes it takes, or why reading
// stops at it.
struct Span {
    qsizetype size = 0;
    ReadEnd stop = ReadEnd::Complete;  // Complete: a whole record, read on after it
    bool kept = false;                 // the stop still yields an entry: a host event cut short
};

Span spanAt(const uchar* rec, qsizetype left) {
    if (left < kHead) return {0, ReadEnd::CutRecord, false};
    qsizetype size = 0;
    switch (rec[0]) {
    case 1: size = kChannelsSize; break;
    case 2: size = kPingSize; break;
    case 4: size = kBoardSize; break;
    case 3:
        size = kEventSize;
        if (left >= kEventSize && rec[kHead] == EventCode::DeviceConnected) {
            // What follows the length byte is text, never records: a text
            // cut short ends the reading.
            if (left == kEventSize || left < kEventSize + 1 + rec[kEventSize]) return {0, ReadEnd::CutRecord, true};
            size = kEventSize + 1 + rec[kEventSize];
        }
        break;
    default: return {0, ReadEnd::UnknownType, false};
    }
    if (left < size) return {0, ReadEnd::CutRecord, false};
    return {size, ReadEnd::Complete, false};
}

// Decodes the record at `rec`, which spanAt found whole (or kept).
Entry decode(const uchar* rec, const Span& span) {
    Entry e;
    e.time = le32(rec + 1);
    switch (rec[0]) {
    case 1:
        e.kind = EntryKind::Channels;
        for (int i = 0; i < 16; ++i) e.channels[i] = static_cast<qint16>(le16(rec + kHead + 2 * i));
        break;
    case 2:
        e.kind = EntryKind::Ping;
        e.ping = le16(rec + kHead);
        break;
    case 3:
        e.kind = EntryKind::Event;
        e.code = rec[kHead];
        if (e.code == EventCode::DeviceConnected && !span.kept)
            e.text = QString::fromUtf8(reinterpret_cast<const char*>(rec + kEventSize + 1), rec[kEventSize]);
        break;
    default:
        e.kind = EntryKind::Board;
        e.cpu = rec[kHead];
        e.temp = rec[kHead + 1];
        break;
    }
    return e;
}

}  // namespace

TelemLogData readTelemLog(const QByteArray& bytes) {
    TelemLogData log;
    const qsizetype n = bytes.size();
    if (n < kMagicSize || std::memcmp(bytes.constData(), kMagic, kMagicSize) != 0) return log;
    const auto* data = reinterpret_cast<const uchar*>(bytes.constData());

    // A first walk finds where reading ends and counts the entries of each
    // kind, so that the lists are allocated once: a day's log holds some
    // 600 000 of them.
    qsizetype counts[5] = {};
    qsizetype end = kMagicSize;
    Span last;
    while (end < n) {
        last = spanAt(data + end, n - end);
        if (last.stop != ReadEnd::Complete) break;
        ++counts[data[end]];
        end += last.size;
    }
    log.end = end < n ? last.stop : ReadEnd::Complete;
    log.endOffset = end;
    if (log.end == ReadEnd::UnknownType) log.unknownType = data[end];
    const bool keepLast = end < n && last.kept;
    if (keepLast) ++counts[3];
    log.entries.reserve(counts[1] + counts[2] + counts[3] + counts[4]);
    log.channelIndex.reserve(counts[1]);
    log.pingIndex.reserve(counts[2]);
    log.eventIndex.reserve(counts[3]);
    log.boardIndex.reserve(counts[4]);

    bool link = true;
    bool joystick = false;
    for (qsizetype pos = kMagicSize; pos < end || (pos == end && keepLast);) {
        const Span span = pos < end ? spanAt(data + pos, n - pos) : last;
        Entry e = decode(data + pos, span);
        if (e.kind == EntryKind::Event) applyEvent(e.code, link, joystick);
        e.at = log.entries.isEmpty() ? e.time
                                     : log.entries.constLast().at + timelineStep(log.entries.constLast().time, e.time);
        e.linkUp = link;
        e.joyConnected = joystick;
        const int index = static_cast<int>(log.entries.size());
        switch (e.kind) {
        case EntryKind::Channels: log.channelIndex.append(index); break;
        case EntryKind::Ping: log.pingIndex.append(index); break;
        case EntryKind::Event: log.eventIndex.append(index); break;
        case EntryKind::Board: log.boardIndex.append(index); break;
        }
        log.entries.append(std::move(e));
        if (pos == end) break;
        pos += span.size;
    }
    return log;
}
