// Small helpers that the station's test programs share: the link's log
// file read back, and a free loopback port.
#pragma once

#include <QFile>
#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <sys/socket.h>

#include "tests/common/free_port.h"

namespace tarvex::test {

// The lines of orvix_log.txt in this folder, without their time stamps
// ("hh:mm:ss.zzz " in front) and CR LF line ends.
inline QStringList logLinesIn(const QString& appDir) {
    QFile f(appDir + "/orvix_log.txt");
    QStringList out;
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (QByteArray raw : f.readAll().split('\n')) {
        if (raw.endsWith('\r')) raw.chop(1);
        if (!raw.isEmpty()) out.append(QString::fromUtf8(raw).mid(13));
    }
    return out;
}

// A port on 127.0.0.1 that nobody holds at the moment, for a program that
// binds it later (see freeLoopbackPort).
inline quint16 freeTcpPort() { return orvix::testing::freeLoopbackPort(SOCK_STREAM); }
inline quint16 freeUdpPort() { return orvix::testing::freeLoopbackPort(SOCK_DGRAM); }

}  // namespace tarvex::test
