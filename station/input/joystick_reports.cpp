/*
 * Turns raw HID report bytes into sixteen signed channel values, and such a value into a CRSF one.
 * Both decoders start with every channel unset and scale each axis through scaleAxisBytes(), so a
 * short report leaves its remaining channels at -32767.
 */
#include "station/input/joystick_reports.h"

#include <algorithm>

JoystickChannels unsetChannels() {
    JoystickChannels c;
    c.fill(kChannelUnset);
    return c;
}

qint16 scaleAxisBytes(unsigned char low, unsigned char high) {
    const int raw = low + 256 * (high & 7);
    // In double precision, truncated toward zero: raw 0 gives -32799 before
    // the clamp, raw 2047 exactly 32767.
    const int value = static_cast<int>((raw - 1024) * (32767.0 / 1023.0));
    return static_cast<qint16>(std::clamp(value, -32767, 32767));
}

std::array<qint16, 4> switchValues(unsigned char bits) {
    std::array<qint16, 4> values;
    for (int j = 0; j < 4; ++j) values[j] = (bits >> j) & 1 ? 32767 : -32767;
    return values;
}

JoystickChannels decodeGenericReport(const unsigned char* data, int length) {
    JoystickChannels c = unsetChannels();
    // An axis needs both of its bytes: length 8 gives axes 0 and 1 and ignores byte 7, length 35
    // or more fills all 16.
    for (int i = 0; i < 16 && 4 + 2 * i < length; ++i) c[i] = scaleAxisBytes(data[3 + 2 * i], data[4 + 2 * i]);
    return c;
}

bool decodeCrsfJoystickReport(const unsigned char* data, int length, JoystickChannels& out) {
    if (length <= 2) return false;
    JoystickChannels c = unsetChannels();
    const int axes = std::min(10, length / 2);
    for (int k = 0; k < axes; ++k) c[k] = scaleAxisBytes(data[2 * k], data[2 * k + 1]);
    // With an even length the switch byte is also the last axis's high byte.
    const std::array<qint16, 4> switches = switchValues(data[length - 1]);
    // At most 10 + 4 channels are filled, so the copy stays inside the array; length 21 puts the
    // switches in channels 10 to 13.
    std::copy(switches.begin(), switches.end(), c.begin() + axes);
    out = c;
    return true;
}

quint16 crsfChannelValue(qint16 value) {
    const int v = std::max<int>(value, -32767);
    return static_cast<quint16>((v + 32767) * 1639 / 65534 + 172);
}
