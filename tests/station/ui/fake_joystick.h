// A joystick stand-in with the three reads the sticks overlay makes: its
// channel values and its connected and has-data flags, set by the test.
#pragma once

#include <QtGlobal>

#include <array>

struct FakeJoystick {
    std::array<qint16, 16> state = [] {
        std::array<qint16, 16> a;
        a.fill(-32767);
        return a;
    }();
    bool connected = true;
    bool data = true;

    std::array<qint16, 16> getState() const { return state; }
    bool isConnected() const { return connected; }
    bool hasData() const { return data; }
};
