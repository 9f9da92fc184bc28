#include "station/link/app_dir.h"

#include <QCoreApplication>
#include <QFile>
#include <QMutex>

namespace {

QMutex g_dirMutex;
QString g_dir;

}  // namespace

QString applicationDir() {
    {
        QMutexLocker lock(&g_dirMutex);
        if (!g_dir.isEmpty()) return g_dir;
    }
    return QCoreApplication::applicationDirPath();
}

void setApplicationDir(const QString& dir) {
    QMutexLocker lock(&g_dirMutex);
    g_dir = dir;
}

bool appendLogLine(const QString& path, const QString& line) {
    QFile file(path);
    if (!file.open(QIODevice::Append)) return false;
    // The files keep CR LF line ends on every platform, as the station has
    // always written them.
    const QByteArray bytes = line.toUtf8() + "\r\n";
    return file.write(bytes) == bytes.size();
}
