// The station's MAVLink parser fed with the board's telemetry datagrams,
// MAVLink 1 and 2 alike. The input is a run of at most 64 datagrams, each a
// 16-bit length and its bytes, all fed to one parser as one session.
//
// What must hold: every double of the state is a finite number; the result
// of a feed is the parser's state; a datagram of fewer than 8 bytes, or a
// frame cut short by the datagram's end (a frame split over two datagrams),
// changes nothing; bytes after the frame's checksum change nothing either
// (only the first frame counts); and the same datagram fed twice
// from one state gives one result.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include <QByteArray>

#include "fuzz/fuzz_check.h"
#include "overlay/protocol/bytes.h"
#include "overlay/protocol/wire.h"
#include "station/telemetry/mav_parser.h"

namespace {

bool sameState(const MavTelemetry& a, const MavTelemetry& b) {
    return a.valid == b.valid && a.armed == b.armed && a.customMode == b.customMode &&
           a.autopilot == b.autopilot && a.vehicleType == b.vehicleType && a.rollDeg == b.rollDeg &&
           a.pitchDeg == b.pitchDeg && a.batteryVoltage == b.batteryVoltage &&
           a.batteryRemaining == b.batteryRemaining && a.gpsFixType == b.gpsFixType &&
           a.satellites == b.satellites && a.headingDeg == b.headingDeg &&
           a.relativeAlt == b.relativeAlt && a.gpsAlt == b.gpsAlt && a.vfrAlt == b.vfrAlt &&
           a.positionSpeed == b.positionSpeed && a.vfrGroundSpeed == b.vfrGroundSpeed &&
           a.gpsSpeed == b.gpsSpeed;
}

void checkFinite(const MavTelemetry& t) {
    for (double v : {t.rollDeg, t.pitchDeg, t.batteryVoltage, t.headingDeg, t.relativeAlt, t.gpsAlt,
                     t.vfrAlt, t.positionSpeed, t.vfrGroundSpeed, t.gpsSpeed})
        FUZZ_CHECK(std::isfinite(v));
    FUZZ_CHECK(t.headingDeg == -1 || t.headingDeg >= 0);
    FUZZ_CHECK(t.batteryRemaining >= -128 && t.batteryRemaining <= 127);
}

// Where the first frame's declared payload ends (its checksum follows),
// or 0 when the datagram starts no frame the parser reads.
int frameEnd(const QByteArray& d) {
    if (d.size() < 8) return 0;
    const auto magic = static_cast<std::uint8_t>(d[0]);
    const int length = static_cast<std::uint8_t>(d[1]);
    if (magic == 0xFE) return 6 + length;
    if (magic == 0xFD && d.size() >= 12) return 10 + length;
    return 0;
}

// A parser that stands where the session's parser stands now.
MavParser copyOf(const MavParser& p) { return p; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvix::Reader input(data, size);
    MavParser parser;
    FUZZ_CHECK(sameState(parser.state(), MavTelemetry{}));
    for (int i = 0; i < 64 && input.remaining() >= 2; ++i) {
        const std::size_t length = std::min<std::size_t>(input.u16(), input.remaining());
        const orvix::Bytes bytes = input.fixed(length);
        // A heap block of exactly the datagram's size, so that a read past
        // its end is caught.
        const orvix::fuzz::ExactCopy exact(bytes.data(), bytes.size());
        const QByteArray datagram = QByteArray::fromRawData(
            reinterpret_cast<const char*>(exact.data()), static_cast<qsizetype>(exact.size()));

        const MavTelemetry before = parser.state();
        const int end = frameEnd(datagram);
        // The whole frame: its payload, then the 16-bit checksum.
        if (end > 0 && end + 2 < datagram.size()) {
            // The frame alone gives what the frame with its trailer gives.
            MavParser alone = copyOf(parser);
            const QByteArray frame = datagram.left(end + 2);
            const MavTelemetry fromFrame = alone.feed(frame);
            MavParser whole = copyOf(parser);
            FUZZ_CHECK(sameState(whole.feed(datagram), fromFrame));
        }
        if (end > datagram.size() || end == 0) {
            // Cut short, or no frame: nothing changes.
            FUZZ_CHECK(sameState(copyOf(parser).feed(datagram), before));
        }
        if (end > 0 && end <= datagram.size()) {
            // Every cut of the frame (its first part in a datagram of its
            // own) changes nothing.
            for (int cut : {end - 1, end / 2, 7}) {
                if (cut <= 0 || cut >= end) continue;
                FUZZ_CHECK(sameState(copyOf(parser).feed(datagram.left(cut)), before));
            }
        }

        MavParser again = copyOf(parser);
        const MavTelemetry result = parser.feed(datagram);
        FUZZ_CHECK(sameState(result, parser.state()));
        FUZZ_CHECK(sameState(again.feed(datagram), result));
        checkFinite(result);
    }
    return 0;
}
