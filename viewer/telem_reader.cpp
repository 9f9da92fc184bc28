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

}  // namespace

TelemLogData readTelemLog(const QByteArray& bytes) {
    TelemLogData log;
    const qsizetype n = bytes.size();
    if (n < kMagicSize || std::memcmp(bytes.constData(), kMagic, kMagicSize) != 0) return log;

    const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
    bool link = true;
    bool joystick = false;
    qsizetype pos = kMagicSize;
    log.end = ReadEnd::Complete;
    while (pos < n) {
        const qsizetype left = n - pos;
        if (left < kHead) {
            log.end = ReadEnd::CutRecord;
            break;
        }
        const uchar* rec = data + pos;
        Entry e;
        e.time = le32(rec + 1);
        qsizetype size = 0;
        bool lastReadable = false;  // the entry is kept but nothing after it can be read
        switch (rec[0]) {
        case 1:
            size = kChannelsSize;
            if (left < size) break;
            e.kind = EntryKind::Channels;
            for (int i = 0; i < 16; ++i) e.channels[i] = static_cast<qint16>(le16(rec + kHead + 2 * i));
            break;
        case 2:
            size = kPingSize;
            if (left < size) break;
            e.kind = EntryKind::Ping;
            e.ping = le16(rec + kHead);
            break;
        case 3:
            size = kEventSize;
            if (left < size) break;
            e.kind = EntryKind::Event;
            e.code = rec[kHead];
            applyEvent(e.code, link, joystick);
            if (e.code == EventCode::DeviceConnected) {
                if (left == kEventSize) {
                    lastReadable = true;  // cut before its length byte
                } else if (const qsizetype textSize = rec[kEventSize]; left < kEventSize + 1 + textSize) {
                    lastReadable = true;  // cut inside its text
                } else {
                    e.text = QString::fromUtf8(reinterpret_cast<const char*>(rec + kEventSize + 1), textSize);
                    size = kEventSize + 1 + textSize;
                }
            }
            break;
        case 4:
            size = kBoardSize;
            if (left < size) break;
            e.kind = EntryKind::Board;
            e.cpu = rec[kHead];
            e.temp = rec[kHead + 1];
            break;
        default:
            log.end = ReadEnd::UnknownType;
            log.unknownType = rec[0];
            break;
        }
        if (log.end == ReadEnd::UnknownType) break;
        if (left < size) {
            log.end = ReadEnd::CutRecord;
            break;
        }

        e.at = log.entries.isEmpty() ? e.time : log.entries.constLast().at + timelineStep(log.entries.constLast().time, e.time);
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
        if (lastReadable) {
            log.end = ReadEnd::CutRecord;
            break;
        }
        pos += size;
    }
    log.endOffset = log.end == ReadEnd::Complete ? n : pos;
    log.entries.squeeze();
    return log;
}
