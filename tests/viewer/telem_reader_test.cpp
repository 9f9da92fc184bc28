// The viewer's reader over logs that the station's own writer wrote: every
// record kind with the link and joystick state carried along, and the
// awkward files (times that fall back after midnight or with the clock, a
// cut last record, an unknown record type, an empty file, a file that is
// only the magic, a host text cut short), compared entry by entry.
#include <gtest/gtest.h>

#include <QTemporaryFile>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/viewer/station_log.h"
#include "viewer/telem_reader.h"

// Readable names in failure messages.
void PrintTo(ReadEnd end, std::ostream* os) {
    // The enumerator's value is the index, so the names must stand in ReadEnd's own order, and a
    // new enumerator needs a name here.
    constexpr const char* names[] = {"Complete", "NotALog", "CutRecord", "UnknownType"};
    *os << names[static_cast<int>(end)];
}

namespace tarvex::viewer_test {
namespace {

constexpr quint32 kTen = 10 * 3600 * 1000;  // 10:00:00.000
// A record's time of day starts again from 0 here, so moments on the timeline are held as qint64
// and may go past this value.
constexpr quint32 kDay = 24 * 3600 * 1000;

// Flattens the entry into one string, so that a single comparison covers the fields and a failure
// prints both entries whole. A field left out here is not compared by the tests below.
std::string describe(const Entry& e) {
    std::ostringstream out;
    out << "kind " << int(e.kind) << " time " << e.time << " at " << e.at << " ch";
    for (qint16 v : e.channels) out << ' ' << v;
    // The cast makes the one-byte code print as a number; streamed as it is, it would come out as
    // a character.
    out << " ping " << e.ping << " cpu " << e.cpu << " temp " << e.temp << " code " << int(e.code) << " text '"
        << e.text.toStdString() << "' link " << e.linkUp << " joy " << e.joyConnected;
    return out.str();
}

// Expected entries, stated field by field.
Entry base(EntryKind kind, quint32 time, qint64 at, bool link, bool joy) {
    // Fields not set here or by the builder keep Entry's defaults. As describe prints them too, a
    // ping value that strayed into an event entry would fail the comparison.
    Entry e;
    e.kind = kind;
    e.time = time;
    // `time` is the time of day as recorded, `at` the moment on the timeline. They are equal until
    // the recorded time falls back.
    e.at = at;
    e.linkUp = link;
    e.joyConnected = joy;
    return e;
}
Entry channels(quint32 time, qint64 at, std::array<qint16, 16> values, bool link, bool joy) {
    Entry e = base(EntryKind::Channels, time, at, link, joy);
    e.channels = values;
    return e;
}
Entry ping(quint32 time, qint64 at, int ms, bool link, bool joy) {
    Entry e = base(EntryKind::Ping, time, at, link, joy);
    e.ping = ms;
    return e;
}
Entry board(quint32 time, qint64 at, int cpu, int temp, bool link, bool joy) {
    Entry e = base(EntryKind::Board, time, at, link, joy);
    e.cpu = cpu;
    e.temp = temp;
    return e;
}
Entry event(quint32 time, qint64 at, quint8 code, const QString& text, bool link, bool joy) {
    Entry e = base(EntryKind::Event, time, at, link, joy);
    // The cases below tie the codes to the steps: 1 JOY connected, 2 JOY lost, 3 LINK up, 4 LINK
    // down, 5 SESSION start, 6 CONN. Only code 6 is expected to carry text.
    e.code = code;
    e.text = text;
    return e;
}

// Both extremes and small values of either sign show up a lost sign or swapped bytes: 1 read in
// the wrong byte order would be 256, which is also in the list.
const std::array<qint16, 16> kSticks = {-32767, 32767, 0, -1, 1, 12345, -12345, 256,
                                        -256,   100,   -100, 7, 8, 9, 10, -32767};
const std::array<qint16, 16> kRest = {0, 0, -32767, 0, -32767, -32767, -32767, -32767,
                                      -32767, -32767, -32767, -32767, -32767, -32767, -32767, -32767};

// A CONN text whose bytes look like a ping record: were the reader to go on
// inside a cut text, it would invent a ping of 42 ms.
const QString kRecordLikeText = QString::fromLatin1("\x02\x10\x27\x00\x00\x2a\x00zzz", 10);

using Mutation = std::function<void(StationLog&)>;

// The offsets stay as they were, so they still tell where each step's record began even when the
// cut has removed it.
void cutTo(StationLog& log, qsizetype size) { log.bytes.truncate(size); }

// One log and what reading it must give. The steps are written as a whole log first, `mutate` then
// damages the bytes if it is set, and `want` lists the entries that must survive, in file order.
struct Case {
    const char* name;
    std::vector<LogStep> steps;
    Mutation mutate;
    std::vector<Entry> want;
    ReadEnd end;
    // Where reading stopped: a step's record, the written file's end for
    // one past the last step (bytes were added after it), or -1 for the
    // end of the file as read.
    int stopAtStep = -1;
};

// Two cases fix how a falling time is read. From kDay - 1 to 100 it is taken as midnight, so the
// moment becomes kDay + 100. From 3:00:00.000 to 2:00:00.500 it is taken as a clock set back: the
// moment stays at 3:00:00.000, and the next record, 500 ms later by the new clock, moves it on by
// 500.
std::vector<Case> cases() {
    const QString cyrillic(200, QChar(0x0431));  // "б", two bytes each: the 255-byte cut splits one
    // 255 bytes hold 127 whole letters (254 bytes) and the first half of the next one, which
    // decodes to the replacement character U+FFFD.
    const QString cutCyrillic = QString(127, QChar(0x0431)) + QChar(0xfffd);
    const quint32 t = kTen;
    // The first case also fixes the bounds: a ping of -5 comes back as 0 and 70000 as 65535, a CPU
    // load of 150 as 100, temperatures of -3 and 300 as 0 and 255. The link counts as up and the
    // joystick as absent until an event says otherwise, and an event's own entry already carries
    // the new state.
    return {
        {"every kind, state carried along",
         {eventAt(t, "SESSION", "start"), channelsAt(t + 200, kSticks), pingAt(t + 400, 12), boardAt(t + 400, 47, 52),
          eventAt(t + 600, "JOY", "connected: Thrustmaster"), eventAt(t + 1000, "LINK", "down"),
          pingAt(t + 1100, -5), boardAt(t + 1200, 150, -3), eventAt(t + 1300, "LINK", "up"),
          eventAt(t + 1400, "CONN", "127.0.0.1"), eventAt(t + 1500, "CONN", ""),
          eventAt(t + 1600, "CONN", QString(300, 'a')), eventAt(t + 1700, "CONN", cyrillic),
          eventAt(t + 1800, "JOY", "lost"), pingAt(t + 1900, 70000), boardAt(t + 2000, 50, 300),
          channelsAt(t + 2200, kRest)},
         {},
         {event(t, t, 5, "", true, false), channels(t + 200, t + 200, kSticks, true, false),
          ping(t + 400, t + 400, 12, true, false), board(t + 400, t + 400, 47, 52, true, false),
          event(t + 600, t + 600, 1, "", true, true), event(t + 1000, t + 1000, 4, "", false, true),
          ping(t + 1100, t + 1100, 0, false, true), board(t + 1200, t + 1200, 100, 0, false, true),
          event(t + 1300, t + 1300, 3, "", true, true), event(t + 1400, t + 1400, 6, "127.0.0.1", true, true),
          event(t + 1500, t + 1500, 6, "", true, true), event(t + 1600, t + 1600, 6, QString(255, 'a'), true, true),
          event(t + 1700, t + 1700, 6, cutCyrillic, true, true), event(t + 1800, t + 1800, 2, "", true, false),
          ping(t + 1900, t + 1900, 65535, true, false), board(t + 2000, t + 2000, 50, 255, true, false),
          channels(t + 2200, t + 2200, kRest, true, false)},
         ReadEnd::Complete},
        {"a first link event that is up keeps the link up throughout",
         {eventAt(t, "SESSION", "start"), eventAt(t + 5, "LINK", "up"), pingAt(t + 9, 3)},
         {},
         {event(t, t, 5, "", true, false), event(t + 5, t + 5, 3, "", true, false), ping(t + 9, t + 9, 3, true, false)},
         ReadEnd::Complete},
        {"a run past midnight goes on from the end of the day",
         {channelsAt(kDay - 200, kSticks), pingAt(kDay - 1, 20), channelsAt(100, kRest), boardAt(1300, 10, 40)},
         {},
         {channels(kDay - 200, kDay - 200, kSticks, true, false), ping(kDay - 1, kDay - 1, 20, true, false),
          channels(100, qint64(kDay) + 100, kRest, true, false),
          board(1300, qint64(kDay) + 1300, 10, 40, true, false)},
         ReadEnd::Complete},
        {"a clock set back an hour holds the timeline still",
         {pingAt(3 * 3600000, 1), pingAt(2 * 3600000 + 500, 2), pingAt(2 * 3600000 + 1000, 3)},
         {},
         {ping(3 * 3600000, 3 * 3600000, 1, true, false), ping(2 * 3600000 + 500, 3 * 3600000, 2, true, false),
          ping(2 * 3600000 + 1000, 3 * 3600000 + 500, 3, true, false)},
         ReadEnd::Complete},
        {"a session event alone: 14 bytes, one entry", {eventAt(t, "SESSION", "start")}, {},
         {event(t, t, 5, "", true, false)}, ReadEnd::Complete},
        {"a ping that ends exactly at the end of the file is read",
         {eventAt(t, "SESSION", "start"), pingAt(t + 1, 77)}, {},
         {event(t, t, 5, "", true, false), ping(t + 1, t + 1, 77, true, false)}, ReadEnd::Complete},
        {"a ping one byte short ends the reading before it",
         {eventAt(t, "SESSION", "start"), pingAt(t + 1, 77)},
         [](StationLog& l) { cutTo(l, l.bytes.size() - 1); },
         {event(t, t, 5, "", true, false)}, ReadEnd::CutRecord, 1},
        {"a cut channels record at the end: the records before it remain",
         {eventAt(t, "JOY", "connected"), channelsAt(t + 200, kSticks), channelsAt(t + 400, kRest)},
         [](StationLog& l) { cutTo(l, l.offsets[2] + 20); },
         {event(t, t, 1, "", true, true), channels(t + 200, t + 200, kSticks, true, true)}, ReadEnd::CutRecord, 2},
        {"a record cut after its type byte", {eventAt(t, "SESSION", "start"), pingAt(t + 1, 5)},
         [](StationLog& l) { cutTo(l, l.offsets[1] + 3); }, {event(t, t, 5, "", true, false)}, ReadEnd::CutRecord, 1},
        {"a record of type 5 ends the reading", {eventAt(t, "SESSION", "start"), pingAt(t + 1, 5)},
         [](StationLog& l) { l.bytes.append(QByteArray::fromHex("05e8030000aabb")); },
         {event(t, t, 5, "", true, false), ping(t + 1, t + 1, 5, true, false)}, ReadEnd::UnknownType, 2},
        {"a record of type 0 ends the reading, the ones after it too",
         {eventAt(t, "SESSION", "start"), pingAt(t + 1, 5), pingAt(t + 2, 6)},
         [](StationLog& l) { l.bytes[l.offsets[1]] = 0; },
         {event(t, t, 5, "", true, false)}, ReadEnd::UnknownType, 1},
        {"a host text cut short: the event stays without its text, nothing is read inside it",
         {eventAt(t, "SESSION", "start"), eventAt(t + 1, "CONN", kRecordLikeText)},
         [](StationLog& l) { cutTo(l, l.bytes.size() - 2); },
         {event(t, t, 5, "", true, false), event(t + 1, t + 1, 6, "", true, false)}, ReadEnd::CutRecord, 1},
        {"a host event cut before its length byte",
         {eventAt(t, "LINK", "down"), eventAt(t + 1, "CONN", "10.0.0.7")},
         [](StationLog& l) { cutTo(l, l.offsets[1] + 6); },
         {event(t, t, 4, "", false, false), event(t + 1, t + 1, 6, "", false, false)}, ReadEnd::CutRecord, 1},
        {"the magic and 13 bytes of a channels record read as no entry", {channelsAt(t, kSticks)},
         [](StationLog& l) { cutTo(l, 13); }, {}, ReadEnd::CutRecord, 0},
        {"a file that is only the magic", {eventAt(t, "SESSION", "start")}, [](StationLog& l) { cutTo(l, 8); }, {},
         ReadEnd::Complete},
        {"an empty file", {eventAt(t, "SESSION", "start")}, [](StationLog& l) { cutTo(l, 0); }, {}, ReadEnd::NotALog},
        {"another magic", {eventAt(t, "SESSION", "start")}, [](StationLog& l) { l.bytes[7] = '2'; }, {},
         ReadEnd::NotALog},
    };
}

TEST(TelemReader, StationLogsEntryByEntry) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        StationLog log;
        QString error;
        // The assertion leaves the whole test, not just this case: without a sound log there is
        // nothing to compare, and the cases after it do not run.
        ASSERT_TRUE(writeStationLog(c.steps, log, error)) << error.toStdString();
        // Taken before the mutation, because the type 5 case appends bytes: its reading must stop
        // where the written log ended, at 8 + 6 + 7 = 21, and not at the longer file's end.
        const qsizetype written = log.bytes.size();
        if (c.mutate) c.mutate(log);

        const TelemLogData got = readTelemLog(log.bytes);
        EXPECT_EQ(got.end, c.end);
        // For a cut record this is the record's start, not the cut itself. That holds for a host
        // event cut in its text as well, although its entry is kept.
        const qsizetype stop = c.stopAtStep < 0                                              ? log.bytes.size()
                               : c.stopAtStep < static_cast<int>(log.offsets.size()) ? log.offsets[c.stopAtStep]
                                                                                     : written;
        // Without the magic no record is reached, so no stopping place is required of the reader.
        if (c.end != ReadEnd::NotALog) {
            EXPECT_EQ(got.endOffset, stop);
        }
        // Must stop the test on a mismatch, since the loop below indexes the entries by the
        // expected count.
        ASSERT_EQ(got.entries.size(), static_cast<qsizetype>(c.want.size()));
        // Rebuilds the four index lists from the expected entries, using the kind's value as the
        // slot. Each list holds entry numbers in rising order: in the first case the pings are
        // entries 2, 6 and 14.
        EntryIndex kinds[4];
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(describe(got.entries[i]), describe(c.want[i])) << "entry " << i;
            kinds[static_cast<int>(c.want[i].kind)].append(static_cast<int>(i));
        }
        EXPECT_EQ(got.channelIndex, kinds[int(EntryKind::Channels)]);
        EXPECT_EQ(got.pingIndex, kinds[int(EntryKind::Ping)]);
        EXPECT_EQ(got.eventIndex, kinds[int(EntryKind::Event)]);
        EXPECT_EQ(got.boardIndex, kinds[int(EntryKind::Board)]);
    }
}

// Read from the file in pieces, as the window reads it, every log gives
// what reading its bytes at once gives, whatever the pieces' size: records
// that straddle two pieces included.
TEST(TelemReader, AFileReadInPiecesReadsAsItsBytes) {
    std::vector<LogStep> mixed;
    for (int i = 0; i < 40; ++i) {
        mixed.push_back(channelsAt(kTen + 200 * i, kSticks));
        // The texts grow from 0 to 210 bytes, so record lengths vary and the piece boundaries fall
        // at shifting places inside records.
        if (i % 7 == 0) mixed.push_back(eventAt(kTen + 200 * i, "CONN", QString(i * 6, QChar('h'))));
        if (i % 3 == 0) mixed.push_back(pingAt(kTen + 200 * i, i));
    }
    std::vector<Case> all = cases();
    // The expected entries stay empty and the end is not looked at: this test measures each log
    // against its own reading in one go.
    all.push_back({"a mixed log", mixed, {}, {}, ReadEnd::Complete});
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        StationLog log;
        QString error;
        ASSERT_TRUE(writeStationLog(c.steps, log, error)) << error.toStdString();
        if (c.mutate) c.mutate(log);
        // The reference for every piece size. The test above checks the same reading against
        // entries stated by hand.
        const TelemLogData whole = readTelemLog(log.bytes);
        QTemporaryFile file;
        ASSERT_TRUE(file.open());
        ASSERT_EQ(file.write(log.bytes), log.bytes.size());
        // The bytes have to be in the file before it is measured and read. Writing leaves the
        // file's position at its end, so the reader has to find the start itself, again for each
        // piece size.
        ASSERT_TRUE(file.flush());
        // With pieces of one byte every record straddles several of them; with 1 << 20 bytes each
        // of these logs fits into one piece.
        for (const qint64 chunk : {qint64(1), qint64(263), qint64(300), qint64(1) << 20}) {
            SCOPED_TRACE(chunk);
            const TelemLogData got = readTelemLog(file, file.size(), chunk);
            EXPECT_EQ(got.end, whole.end);
            EXPECT_EQ(got.endOffset, whole.endOffset);
            EXPECT_EQ(got.unknownType, whole.unknownType);
            ASSERT_EQ(got.entries.size(), whole.entries.size());
            for (qsizetype i = 0; i < got.entries.size(); ++i)
                EXPECT_EQ(describe(got.entries[i]), describe(whole.entries[i])) << "entry " << i;
            EXPECT_EQ(got.channelIndex, whole.channelIndex);
            EXPECT_EQ(got.pingIndex, whole.pingIndex);
            EXPECT_EQ(got.eventIndex, whole.eventIndex);
            EXPECT_EQ(got.boardIndex, whole.boardIndex);
        }
        // Told a size past the file's end, the reader reads what is there.
        const TelemLogData longer = readTelemLog(file, file.size() + 1000, 300);
        EXPECT_EQ(longer.entries.size(), whole.entries.size());
        // The bytes promised but missing must not count as a cut record: a log that is Complete
        // stays so.
        EXPECT_EQ(longer.end, whole.end);
    }
}

// Every prefix of a real log reads without touching a byte past its end
// (the sanitizer build watches), and keeps exactly the whole records in it.
TEST(TelemReader, EveryCutOfARealLogKeepsTheWholeRecordsBeforeIt) {
    // The CONN event must stay second: the checks below take its bounds from offsets[1] and
    // offsets[2], here 14 and 33.
    std::vector<LogStep> steps = {eventAt(kTen, "SESSION", "start"), eventAt(kTen + 1, "CONN", "192.168.1.20"),
                                  channelsAt(kTen + 2, kSticks),      pingAt(kTen + 3, 30),
                                  boardAt(kTen + 4, 20, 50),          eventAt(kTen + 5, "LINK", "down")};
    StationLog log;
    QString error;
    ASSERT_TRUE(writeStationLog(steps, log, error)) << error.toStdString();
    // Starts at 0 and includes the full size, so the empty file, a partial magic and the uncut log
    // are all tried.
    for (qsizetype size = 0; size <= log.bytes.size(); ++size) {
        SCOPED_TRACE(size);
        // Copied, so that the reader sees an allocation of exactly this size.
        const QByteArray cut(log.bytes.constData(), size);
        const TelemLogData got = readTelemLog(cut);
        qsizetype whole = 0;
        // A record is whole when the next one's start, or the file's end for the last, lies within
        // the cut. At size 20 the first record ends at 14 and counts; the second ends at 33 and
        // does not.
        while (whole < static_cast<qsizetype>(steps.size()) &&
               (whole + 1 < static_cast<qsizetype>(steps.size()) ? log.offsets[whole + 1] : log.bytes.size()) <= size)
            ++whole;
        // A host event cut inside its text is kept without the text.
        const bool hostEventCut = size > log.offsets[1] + 5 && size < log.offsets[2];
        // A host event is kept once its six fixed bytes are there: a cut at 19 leaves one entry,
        // cuts from 20 to 32 leave two, the second without text, and at 33 the record is whole.
        EXPECT_EQ(got.entries.size(), whole + (hostEventCut ? 1 : 0));
        if (hostEventCut) {
            EXPECT_TRUE(got.entries[1].text.isEmpty());
        }
        // A cut that falls between two records cannot be told from a log that ended there, so it
        // must read as Complete.
        const bool atBoundary = size == 8 || std::find(log.offsets.begin(), log.offsets.end(), size) != log.offsets.end() ||
                                size == log.bytes.size();
        // Below 8 bytes the magic itself is cut, so only the lack of entries is checked.
        if (size >= 8) {
            EXPECT_EQ(got.end, atBoundary ? ReadEnd::Complete : ReadEnd::CutRecord);
        }
    }
}

}  // namespace
}  // namespace tarvex::viewer_test
