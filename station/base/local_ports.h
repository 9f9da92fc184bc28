// The station's fixed local ports: the UDP control bridge on 127.0.0.1 that
// local clients send to, the UDP port the video pipeline listens on, and the
// TCP port of the SSH listeners with the one taken when it is busy. A test
// moves them so that several station programs can run side by side.
#pragma once

#include <QtGlobal>

struct LocalPorts {
    quint16 bridge = 8080;
    quint16 video = 5700;
    quint16 ssh = 22;
    quint16 sshFallback = 2222;
};

// The ports in use (the defaults unless a test replaced them).
LocalPorts localPorts();
// Replaces them for the rest of the process; call before anything binds.
void setLocalPorts(const LocalPorts& ports);
