// The joystick's HID input reports as the station decodes them. The first
// input byte chooses the layout (bit 0: the "CrsfJoystick" layout, else the
// generic one); the rest is one report as hidapi hands it over.
//
// What must hold: no byte outside the report is read; every channel is
// within -32767..32767; the generic layout sets exactly the channels whose
// two bytes the report holds, the CrsfJoystick layout reads reports of
// three bytes or more into at most ten axes followed by the four switches
// of the last byte, and leaves the rest unset; an axis is centred (1024
// reads 0), reaches both ends, and grows with its 11-bit value; and every
// channel maps to an RC value within 172..1811 that grows with it.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "station/input/joystick_reports.h"

namespace {

int raw11(unsigned char low, unsigned char high) { return low + 256 * (high & 7); }

void checkAxis(qint16 value, unsigned char low, unsigned char high) {
    const int raw = raw11(low, high);
    FUZZ_CHECK(value >= -32767 && value <= 32767);
    FUZZ_CHECK((raw == 1024) == (value == 0));
    if (raw == 2047) FUZZ_CHECK(value == 32767);
    if (raw <= 1) FUZZ_CHECK(value == -32767);
    // The neighbours on the 11-bit scale, through any high bits above it.
    if (raw < 2047) {
        const int up = raw + 1;
        FUZZ_CHECK(scaleAxisBytes(static_cast<unsigned char>(up & 0xFF), static_cast<unsigned char>((high & 0xF8) | (up >> 8))) >= value);
    }
    FUZZ_CHECK(scaleAxisBytes(low, static_cast<unsigned char>(high & 7)) == value);
}

void checkChannel(qint16 value) {
    FUZZ_CHECK(value >= -32767 && value <= 32767);
    const quint16 rc = crsfChannelValue(value);
    FUZZ_CHECK(rc >= 172 && rc <= 1811);
    if (value < 32767) FUZZ_CHECK(crsfChannelValue(static_cast<qint16>(value + 1)) >= rc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 4097) return 0;
    const bool crsf = data[0] & 1;
    const orvix::fuzz::ExactCopy report(data + 1, size - 1);
    const unsigned char* r = report.data();
    const int length = static_cast<int>(report.size());

    JoystickChannels channels = unsetChannels();
    int axes = 0;
    if (!crsf) {
        channels = decodeGenericReport(r, length);
        axes = length >= 5 ? std::min(16, (length - 3) / 2) : 0;
        for (int i = 0; i < axes; ++i) checkAxis(channels[i], r[3 + 2 * i], r[4 + 2 * i]);
    } else {
        const bool read = decodeCrsfJoystickReport(r, length, channels);
        FUZZ_CHECK(read == (length > 2));
        if (!read) {
            for (const qint16 v : channels) FUZZ_CHECK(v == kChannelUnset);
            return 0;
        }
        axes = std::min(10, length / 2);
        for (int k = 0; k < axes; ++k) checkAxis(channels[k], r[2 * k], r[2 * k + 1]);
        const unsigned char switches = r[length - 1];
        for (int j = 0; j < 4; ++j) FUZZ_CHECK(channels[axes + j] == ((switches >> j) & 1 ? 32767 : -32767));
        axes += 4;
    }
    for (int i = axes; i < 16; ++i) FUZZ_CHECK(channels[i] == kChannelUnset);
    for (const qint16 v : channels) checkChannel(v);
    return 0;
}
