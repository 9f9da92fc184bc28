// The station's fixed local UDP ports: the control bridge on 127.0.0.1 that
// local clients send to, and the port the video pipeline listens on. A test
// moves them so that several station programs can run side by side.
#pragma once

#include <QtGlobal>

struct LocalPorts {
    quint16 bridge = 8080;
    quint16 video = 5700;
};

// The ports in use (the defaults unless a test replaced them).
LocalPorts localPorts();
// Replaces them for the rest of the process; call before anything binds.
void setLocalPorts(const LocalPorts& ports);
