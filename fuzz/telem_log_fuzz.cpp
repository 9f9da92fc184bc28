// A telemetry log file (telem_logs/*.tlog) as the viewer reads it; the
// input is the whole file.
//
// What must hold: no byte outside the file is read; reading ends at or
// before the end, and at the end exactly when it is Complete; the bytes it
// read whole read again, alone, to the same entries and end Complete; the
// timeline never steps back; each kind's index lists exactly the entries of
// that kind, in order; the link and joystick state follow the event codes.
#include <QByteArray>

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "viewer/telem_reader.h"

namespace {

bool sameEntry(const Entry& a, const Entry& b) {
    return a.at == b.at && a.time == b.time && a.kind == b.kind && a.channels == b.channels && a.ping == b.ping &&
           a.cpu == b.cpu && a.temp == b.temp && a.code == b.code && a.text == b.text && a.linkUp == b.linkUp &&
           a.joyConnected == b.joyConnected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const orvix::fuzz::ExactCopy file(data, size);
    // Raw data: the reader gets the exact allocation, nothing after it.
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(file.data()),
                                                     static_cast<qsizetype>(size));
    const TelemLogData log = readTelemLog(bytes);
    const qsizetype n = bytes.size();
    FUZZ_CHECK(log.endOffset <= n);
    if (log.end == ReadEnd::NotALog) {
        FUZZ_CHECK(log.entries.isEmpty());
        return 0;
    }
    FUZZ_CHECK(log.endOffset >= 8);
    FUZZ_CHECK((log.end == ReadEnd::Complete) == (log.endOffset == n));
    FUZZ_CHECK(log.entries.size() <= (log.endOffset - 8) / 6 + 1);

    EntryIndex kinds[4];
    bool link = true, joystick = false;
    for (qsizetype i = 0; i < log.entries.size(); ++i) {
        const Entry& e = log.entries[i];
        if (i > 0) FUZZ_CHECK(e.at >= log.entries[i - 1].at);
        kinds[static_cast<int>(e.kind)].append(static_cast<int>(i));
        if (e.kind == EntryKind::Event) {
            if (e.code == EventCode::JoyConnected) joystick = true;
            if (e.code == EventCode::JoyDisconnected) joystick = false;
            if (e.code == EventCode::LinkUp) link = true;
            if (e.code == EventCode::LinkDown) link = false;
        }
        FUZZ_CHECK(e.linkUp == link && e.joyConnected == joystick);
    }
    FUZZ_CHECK(log.channelIndex == kinds[static_cast<int>(EntryKind::Channels)]);
    FUZZ_CHECK(log.pingIndex == kinds[static_cast<int>(EntryKind::Ping)]);
    FUZZ_CHECK(log.eventIndex == kinds[static_cast<int>(EntryKind::Event)]);
    FUZZ_CHECK(log.boardIndex == kinds[static_cast<int>(EntryKind::Board)]);

    const TelemLogData whole = readTelemLog(QByteArray::fromRawData(bytes.constData(), log.endOffset));
    FUZZ_CHECK(whole.end == ReadEnd::Complete && whole.endOffset == log.endOffset);
    // A host event cut in its text is kept beyond the whole records.
    const qsizetype kept = log.entries.size() - whole.entries.size();
    FUZZ_CHECK(kept == 0 || (kept == 1 && log.end == ReadEnd::CutRecord &&
                             log.entries.constLast().code == EventCode::DeviceConnected &&
                             log.entries.constLast().text.isEmpty()));
    for (qsizetype i = 0; i < whole.entries.size(); ++i) FUZZ_CHECK(sameEntry(whole.entries[i], log.entries[i]));
    return 0;
}
