/*
 * Packs log records into parallel lists and rebuilds an Entry on request. times_ and words_ grow
 * together, one element per record, while channels, host texts and timeline offsets sit in side
 * lists found by row number or binary search. Those searches rely on records being appended in
 * file order with moments that never decrease.
 */
#include "viewer/telem_entry.h"

#include <algorithm>

Entry EntryList::operator[](qsizetype i) const {
    Entry e;
    const quint32 word = words_[i];
    const quint32 payload = word >> kPayloadShift;
    e.time = times_[i];
    e.at = momentOf(i);
    e.kind = kindOf(i);
    e.linkUp = (word & kLinkBit) != 0;
    e.joyConnected = (word & kJoyBit) != 0;
    // Only the fields of the entry's own kind are filled; the others keep their Entry defaults,
    // such as cpu = -1 for a ping. The index is not checked.
    switch (e.kind) {
    case EntryKind::Channels: e.channels = channels_[payload]; break;
    case EntryKind::Ping: e.ping = static_cast<int>(payload); break;
    case EntryKind::Board:
        e.cpu = static_cast<int>(payload & 0xff);
        e.temp = static_cast<int>(payload >> 8);
        break;
    case EntryKind::Event: {
        e.code = static_cast<quint8>(payload);
        const auto it = std::lower_bound(texts_.begin(), texts_.end(), i,
                                         [](const Text& t, qsizetype entry) { return t.entry < entry; });
        if (it != texts_.end() && it->entry == i) e.text = QString::fromUtf8(it->utf8);
        break;
    }
    }
    return e;
}

// The first append opens a segment at entry 0, so for a valid index there is one before `after`.
// With segments starting at 0 and 500, entry 499 falls in the first and 500 in the second.
const EntryList::Segment& EntryList::segmentOf(qsizetype i) const {
    const auto after = std::upper_bound(segments_.begin(), segments_.end(), i,
                                        [](qsizetype entry, const Segment& s) { return entry < s.first; });
    return *(after - 1);
}

qint64 EntryList::momentOf(qsizetype i) const { return static_cast<qint64>(times_[i]) + segmentOf(i).offset; }

// The kind is tested first because the payload bits are shared: a ping of 3 ms would otherwise
// read as LinkUp.
quint8 EntryList::codeOf(qsizetype i) const {
    return kindOf(i) == EntryKind::Event ? static_cast<quint8>(words_[i] >> kPayloadShift) : 0;
}

qsizetype EntryList::lastAtOrBefore(qint64 t) const {
    // Moments never decrease: bisect the segments, then the times within one.
    qsizetype lo = 0, hi = size();
    // lo ends at the first entry later than t. Moments 10, 20, 20, 30 with t = 20 give 2, the
    // later of the equals; an empty list gives -1.
    while (lo < hi) {
        const qsizetype mid = lo + (hi - lo) / 2;
        if (momentOf(mid) <= t) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo - 1;
}

qsizetype EntryList::bytesHeld() const {
    std::size_t bytes = times_.capacity() * sizeof(quint32) + words_.capacity() * sizeof(quint32) +
                        channels_.capacity() * sizeof(channels_[0]) + segments_.capacity() * sizeof(Segment) +
                        texts_.capacity() * sizeof(Text);
    for (const Text& t : texts_) bytes += static_cast<std::size_t>(t.utf8.capacity());
    return static_cast<qsizetype>(bytes);
}

void EntryList::reserve(qsizetype entries, qsizetype channelRecords) {
    times_.reserve(static_cast<std::size_t>(entries));
    words_.reserve(static_cast<std::size_t>(entries));
    channels_.reserve(static_cast<std::size_t>(channelRecords));
}

void EntryList::append(quint32 time, qint64 at, EntryKind kind, quint32 payload, bool link, bool joy) {
    const qint64 offset = at - static_cast<qint64>(time);
    // size() is still the new entry's index here, so this must precede the push to times_. After
    // 86399000, a time of 1000 past midnight has the moment 86401000, and the offset goes from 0
    // to 86400000.
    if (segments_.empty() || segments_.back().offset != offset) segments_.push_back({size(), offset});
    times_.push_back(time);
    // The payload has the upper 28 bits. A 25 ms ping with link up and no joystick is 400 + 4 + 1
    // = 405.
    words_.push_back(static_cast<quint32>(kind) | (link ? kLinkBit : 0) | (joy ? kJoyBit : 0) |
                     (payload << kPayloadShift));
}

void EntryList::appendChannels(quint32 time, qint64 at, const std::array<qint16, 16>& values, bool link, bool joy) {
    // The row number is taken before the push, so it points at the row added next.
    append(time, at, EntryKind::Channels, static_cast<quint32>(channels_.size()), link, joy);
    channels_.push_back(values);
}

void EntryList::appendPing(quint32 time, qint64 at, quint16 ms, bool link, bool joy) {
    append(time, at, EntryKind::Ping, ms, link, joy);
}

void EntryList::appendBoard(quint32 time, qint64 at, quint8 cpu, quint8 temp, bool link, bool joy) {
    append(time, at, EntryKind::Board, static_cast<quint32>(cpu) | (static_cast<quint32>(temp) << 8), link, joy);
}

void EntryList::appendEvent(quint32 time, qint64 at, quint8 code, QByteArray utf8Text, bool link, bool joy) {
    if (!utf8Text.isEmpty()) texts_.push_back({size(), std::move(utf8Text)});
    append(time, at, EntryKind::Event, code, link, joy);
}

void EntryList::clear() {
    // Given back, not only emptied: a log of hundreds of megabytes may follow.
    std::vector<quint32>().swap(times_);
    std::vector<quint32>().swap(words_);
    std::vector<std::array<qint16, 16>>().swap(channels_);
    std::vector<Segment>().swap(segments_);
    std::vector<Text>().swap(texts_);
}
