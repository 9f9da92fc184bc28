// The joystick's 16 channel values and how HID input reports turn into
// them: the generic layout, and the layout of the RC-transmitter-style
// "CrsfJoystick" (up to ten axes, then a byte of four switches).
#pragma once

#include <QtGlobal>

#include <array>

// Channel values in -32767..32767; -32767 where a report puts nothing.
using JoystickChannels = std::array<qint16, 16>;

inline constexpr qint16 kChannelUnset = -32767;

// All 16 channels unset.
JoystickChannels unsetChannels();

// One axis from its two report bytes, low then high: 11 bits (the high
// byte's low three), centred on 1024 and scaled to -32767..32767.
qint16 scaleAxisBytes(unsigned char low, unsigned char high);

// The four switches of a switch byte: +32767 for each of bits 0..3 that is
// set, -32767 for each that is clear.
std::array<qint16, 4> switchValues(unsigned char bits);

// The generic layout: axis i from bytes 3 + 2i and 4 + 2i while both are
// present, bytes 0..2 unused; the channels after the last axis unset.
JoystickChannels decodeGenericReport(const unsigned char* data, int length);

// The "CrsfJoystick" layout: axes from bytes 0, 1, 2, ... (at most ten),
// then the four switches of the last byte. False, and nothing decoded, for
// a report of two bytes or fewer.
bool decodeCrsfJoystickReport(const unsigned char* data, int length, JoystickChannels& out);

// A channel value as an RC (CRSF) channel value, 172..1811; -32768 counts
// as -32767.
quint16 crsfChannelValue(qint16 value);
