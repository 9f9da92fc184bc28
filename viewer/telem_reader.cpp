#include "viewer/telem_reader.h"

#include <QIODevice>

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
// The longest record: a host event with 255 bytes of text.
constexpr qsizetype kMaxRecord = kEventSize + 1 + 255;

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

// Where the reader gets its bytes: the whole file in memory, or pieces of
// it read as they are needed.
class Source {
public:
    explicit Source(qsizetype size) : size_(size) {}
    virtual ~Source() = default;
    qsizetype size() const { return size_; }
    // The bytes from pos, at least min(want, size - pos) of them; a source
    // that cannot give them shortens its size to what it has.
    virtual const uchar* bytesAt(qsizetype pos, qsizetype want) = 0;

protected:
    qsizetype size_;
};

class MemorySource : public Source {
public:
    explicit MemorySource(const QByteArray& bytes)
        : Source(bytes.size()), data_(reinterpret_cast<const uchar*>(bytes.constData())) {}
    const uchar* bytesAt(qsizetype pos, qsizetype) override { return data_ + pos; }

private:
    const uchar* data_;
};

class FileSource : public Source {
public:
    FileSource(QIODevice& file, qint64 size, qint64 chunk)
        : Source(static_cast<qsizetype>(size)), file_(file), chunk_(std::max<qint64>(chunk, kMaxRecord)) {}
    const uchar* bytesAt(qsizetype pos, qsizetype want) override {
        const qsizetype need = std::min(want, size_ - pos);
        if (pos < start_ || pos + need > start_ + buffer_.size()) refill(pos);
        return reinterpret_cast<const uchar*>(buffer_.constData()) + (pos - start_);
    }

private:
    void refill(qsizetype pos) {
        const qint64 length = std::min<qint64>(chunk_, size_ - pos);
        buffer_.resize(static_cast<qsizetype>(length));
        qint64 got = file_.seek(pos) ? file_.read(buffer_.data(), length) : -1;
        got = std::max<qint64>(got, 0);
        // Before this source is done the file itself may shrink: what was
        // not read is taken as its end.
        if (got < length) size_ = pos + static_cast<qsizetype>(got);
        buffer_.resize(static_cast<qsizetype>(got));
        start_ = pos;
    }

    QIODevice& file_;
    qint64 chunk_;
    QByteArray buffer_;
    qsizetype start_ = 0;
};

TelemLogData readFrom(Source& src) {
    TelemLogData log;
    const uchar* magic = src.bytesAt(0, kMagicSize);
    if (src.size() < kMagicSize || std::memcmp(magic, kMagic, kMagicSize) != 0) return log;

    // A first walk finds where reading ends and counts the entries of each
    // kind, so that the lists are allocated once and exactly.
    qsizetype counts[5] = {};
    qsizetype end = kMagicSize;
    Span last;
    while (end < src.size()) {
        const uchar* rec = src.bytesAt(end, kMaxRecord);
        if (end >= src.size()) break;
        last = spanAt(rec, src.size() - end);
        if (last.stop != ReadEnd::Complete) break;
        ++counts[rec[0]];
        end += last.size;
    }
    const qsizetype n = src.size();
    log.end = end < n ? last.stop : ReadEnd::Complete;
    log.endOffset = end;
    if (log.end == ReadEnd::UnknownType) log.unknownType = src.bytesAt(end, 1)[0];
    const bool keepLast = end < n && last.kept;
    if (keepLast) ++counts[3];
    log.entries.reserve(counts[1] + counts[2] + counts[3] + counts[4], counts[1]);
    log.channelIndex.reserve(counts[1]);
    log.pingIndex.reserve(counts[2]);
    log.eventIndex.reserve(counts[3]);
    log.boardIndex.reserve(counts[4]);

    bool link = true;
    bool joystick = false;
    quint32 lastTime = 0;
    qint64 lastAt = 0;
    for (qsizetype pos = kMagicSize; pos < end || (pos == end && keepLast);) {
        const uchar* rec = src.bytesAt(pos, kMaxRecord);
        // The second walk may find the file shorter than the first did.
        if (pos + kHead > src.size()) break;
        const Span span = pos < end ? spanAt(rec, src.size() - pos) : last;
        if (pos < end && span.stop != ReadEnd::Complete) break;
        const quint32 time = le32(rec + 1);
        const qint64 at = log.entries.isEmpty() ? time : lastAt + timelineStep(lastTime, time);
        lastTime = time;
        lastAt = at;
        const int index = static_cast<int>(log.entries.size());
        switch (rec[0]) {
        case 1: {
            std::array<qint16, 16> values;
            for (int i = 0; i < 16; ++i) values[i] = static_cast<qint16>(le16(rec + kHead + 2 * i));
            log.entries.appendChannels(time, at, values, link, joystick);
            log.channelIndex.append(index);
            break;
        }
        case 2:
            log.entries.appendPing(time, at, le16(rec + kHead), link, joystick);
            log.pingIndex.append(index);
            break;
        case 3: {
            const quint8 code = rec[kHead];
            applyEvent(code, link, joystick);
            QByteArray text;
            if (code == EventCode::DeviceConnected && !span.kept)
                text = QByteArray(reinterpret_cast<const char*>(rec + kEventSize + 1), rec[kEventSize]);
            log.entries.appendEvent(time, at, code, std::move(text), link, joystick);
            log.eventIndex.append(index);
            break;
        }
        default:
            log.entries.appendBoard(time, at, rec[kHead], rec[kHead + 1], link, joystick);
            log.boardIndex.append(index);
            break;
        }
        if (pos == end) break;
        pos += span.size;
    }
    return log;
}

}  // namespace

TelemLogData readTelemLog(const QByteArray& bytes) {
    MemorySource src(bytes);
    return readFrom(src);
}

TelemLogData readTelemLog(QIODevice& file, qint64 size, qint64 chunk) {
    FileSource src(file, size, chunk);
    return readFrom(src);
}
