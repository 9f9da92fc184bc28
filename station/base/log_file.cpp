/*
 * Opens a file or folder by name, then judges through the descriptor what was really opened, so
 * the checks and later writes concern the same object even if the name is swapped meanwhile. Both
 * openers return a descriptor the caller must close, or -1 after closing one that failed a check.
 * The paths warnFileSkipped has already reported are the one state kept between calls.
 */
#include "station/base/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QMutex>
#include <QSet>

#include <cerrno>
#include <cstring>

#include "station/base/log_categories.h"

namespace {

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

void setReason(QString* out, const QString& text) {
    if (out != nullptr) *out = text;
}

}  // namespace

int openPrivateFile(const QString& path, QString* reason, bool truncate) {
    const QByteArray name = QFile::encodeName(path);
    // O_NONBLOCK: a pipe left at the name fails at once instead of holding
    // the caller until someone reads it.
    const int fd = ::open(name.constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
        // Saved at once because the lstat below may overwrite errno; that lstat only picks the
        // wording of the reason.
        const int error = errno;
        struct stat st {};
        const bool exists = ::lstat(name.constData(), &st) == 0;
        if (exists && S_ISLNK(st.st_mode))
            setReason(reason, QStringLiteral("на месте файла стоит символическая ссылка"));
        else if (exists && !S_ISREG(st.st_mode))
            setReason(reason, QStringLiteral("не обычный файл"));
        else
            setReason(reason, systemError(error));
        return -1;
    }
    struct stat st {};
    // The chain stops at the first failure, and the steps that change the file come last, so
    // another user's or a multiply linked file is neither re-moded nor emptied. Mode 0644 leaves
    // 0044 under the mask and is set to 0600.
    QString refusal;
    if (::fstat(fd, &st) != 0)
        refusal = systemError(errno);
    else if (!S_ISREG(st.st_mode))
        refusal = QStringLiteral("не обычный файл");
    else if (st.st_uid != ::geteuid())
        refusal = QStringLiteral("файл принадлежит другому пользователю");
    else if (st.st_nlink != 1)
        refusal = QStringLiteral("у файла есть другие имена (жёсткие ссылки)");
    else if ((st.st_mode & 07077) != 0 && ::fchmod(fd, 0600) != 0)
        refusal = systemError(errno);
    else if (truncate && ::ftruncate(fd, 0) != 0)
        refusal = systemError(errno);
    // Drops O_NONBLOCK, needed only for the open. F_SETFL replaces the status flags, so O_APPEND
    // has to be named again or it would be lost.
    if (refusal.isEmpty() && ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND) != 0) refusal = systemError(errno);
    if (!refusal.isEmpty()) {
        ::close(fd);
        setReason(reason, refusal);
        return -1;
    }
    return fd;
}

int openPrivateFolder(const QString& path, QString* reason) {
    const QByteArray name = QFile::encodeName(path);
    // EEXIST says only that the name is taken, by whatever kind of object; the open and fstat
    // below decide whether it will do.
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
        setReason(reason, systemError(errno));
        return -1;
    }
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        // A link can fail with ENOTDIR here just as a plain file does, so lstat tells the two
        // apart.
        if (::lstat(name.constData(), &st) == 0 && S_ISLNK(st.st_mode))
            setReason(reason, QStringLiteral("на месте папки стоит символическая ссылка"));
        else
            setReason(reason, error == ENOTDIR ? QStringLiteral("не папка") : systemError(error));
        return -1;
    }
    struct stat st {};
    QString refusal;
    if (::fstat(fd, &st) != 0)
        refusal = systemError(errno);
    else if (st.st_uid != ::geteuid())
        refusal = QStringLiteral("папка принадлежит другому пользователю");
    else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
        refusal = systemError(errno);
    if (!refusal.isEmpty()) {
        ::close(fd);
        setReason(reason, refusal);
        return -1;
    }
    return fd;
}

bool ensurePrivateFolder(const QString& path, QString* reason) {
    const int fd = openPrivateFolder(path, reason);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

void warnFileSkipped(const QString& path, const QString& reason) {
    static QMutex mutex;
    static QSet<QString> warned;
    {
        // The lock covers the set alone and is released before logging, so a message handler that
        // comes back here does not deadlock on the mutex.
        QMutexLocker lock(&mutex);
        if (warned.contains(path)) return;
        warned.insert(path);
    }
    qCWarning(lcMain).noquote() << "файл не пишется:" << path << "-" << reason;
}
