// One board of the coordinator's directory as the GUI sees it: a plain
// value, copied freely and carried by the link's devicesReceived signal.
#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

struct OrvDevice {
    quint64 mac = 0;       // device id (48-bit MAC)
    QString name;
    QString platform;      // "rpi" for the boards
    QString serial;
    bool online = false;
    quint64 busyMac = 0;   // the station that controls the board, 0 = free
    quint64 lastSeen = 0;  // last contact with the coordinator, Unix seconds
};

Q_DECLARE_METATYPE(OrvDevice)
