// The attack on the station's files in a program folder that others may
// write: a process of the unprivileged user plants a link at a file's name
// pointing at a file only root may read, or at a folder only root may
// enter, and the station (root) then writes its lines. The rig makes that
// folder (0777, inside a temporary folder others may pass through), the
// root-only file and folder, and runs the planting as "nobody".
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/common/unprivileged.h"

namespace tarvex::test {

class PlantedLinkRig {
public:
    static constexpr const char* kSecret = "root only\n";

    PlantedLinkRig() {
        ok_ = top_.isValid() && ::chmod(QFile::encodeName(top_.path()).constData(), 0711) == 0 &&
              QDir().mkdir(appDir()) && ::chmod(QFile::encodeName(appDir()).constData(), 0777) == 0 &&
              QDir().mkdir(secretFolder()) &&
              ::chmod(QFile::encodeName(secretFolder()).constData(), 0700) == 0;
        QFile secret(secretFile());
        ok_ = ok_ && secret.open(QIODevice::WriteOnly) && secret.write(kSecret) == qint64(std::strlen(kSecret));
        secret.close();
        ok_ = ok_ && ::chmod(QFile::encodeName(secretFile()).constData(), 0600) == 0;
    }
    bool ok() const { return ok_; }

    // The program folder, writable by everyone.
    QString appDir() const { return top_.path() + QStringLiteral("/app"); }
    // A file and a folder only root may read.
    QString secretFile() const { return top_.path() + QStringLiteral("/secret"); }
    QString secretFolder() const { return top_.path() + QStringLiteral("/private"); }

    // As "nobody": a symbolic link at appDir/name (name may hold one folder,
    // made by nobody too) to target. Empty, or what failed.
    std::string plant(const QString& name, const QString& target) const {
        const QByteArray link = QFile::encodeName(appDir() + QLatin1Char('/') + name);
        const QByteArray to = QFile::encodeName(target);
        return orvix::testing::runUnprivileged({}, [link, to]() -> std::string {
            const QByteArray folder = link.left(link.lastIndexOf('/'));
            if (::mkdir(folder.constData(), 0777) != 0 && errno != EEXIST)
                return "mkdir " + folder.toStdString() + ": " + std::strerror(errno);
            if (::symlink(to.constData(), link.constData()) != 0)
                return "symlink " + link.toStdString() + ": " + std::strerror(errno);
            return {};
        });
    }

    // Whether the root-only file and folder are as they were.
    bool secretsUntouched() const {
        QFile secret(secretFile());
        struct stat st {};
        return secret.open(QIODevice::ReadOnly) && secret.readAll() == QByteArray(kSecret) &&
               ::stat(QFile::encodeName(secretFile()).constData(), &st) == 0 && (st.st_mode & 07777) == 0600 &&
               QDir(secretFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty();
    }

private:
    QTemporaryDir top_;
    bool ok_ = false;
};

// The permission bits of a file or folder (not followed), 0 when missing.
inline mode_t modeOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace tarvex::test
