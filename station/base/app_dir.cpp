/*
 * Keeps a replaceable program folder behind a mutex, and appends log lines by opening, writing and
 * closing the file on each call.
 */
#include "station/base/app_dir.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QMutex>

#include "station/base/log_file.h"

namespace {

QMutex g_dirMutex;
QString g_dir;

}  // namespace

QString applicationDir() {
    {
        QMutexLocker lock(&g_dirMutex);
        if (!g_dir.isEmpty()) return g_dir;
    }
    // Qt can answer this only once the application object exists; earlier callers depend on
    // setApplicationDir.
    return QCoreApplication::applicationDirPath();
}

void setApplicationDir(const QString& dir) {
    QMutexLocker lock(&g_dirMutex);
    g_dir = dir;
}

bool appendLogLine(const QString& path, const QString& line, LineEnd end) {
    QString reason;
    const int fd = openPrivateFile(path, &reason);
    if (fd < 0) {
        warnFileSkipped(path, reason);
        return false;
    }
    const QByteArray bytes = line.toUtf8() + (end == LineEnd::CrLf ? "\r\n" : "\n");
    // One write per line, so that lines of two writers never interleave.
    const bool written = ::write(fd, bytes.constData(), static_cast<std::size_t>(bytes.size())) == bytes.size();
    ::close(fd);
    // A short write also gives false, though part of the line may be in the file.
    return written;
}
