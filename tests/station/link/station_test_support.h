// Small helpers that the station's test programs share: the link's log
// file read back, and a free loopback TCP port.
#pragma once

#include <QFile>
#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <QTcpServer>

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

// A TCP port on 127.0.0.1 that nobody holds at the moment.
inline quint16 freeTcpPort() {
    QTcpServer probe;
    probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
    return probe.serverPort();
}

}  // namespace tarvex::test
