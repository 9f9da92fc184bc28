#include "viewer/log_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QtGlobal>

#include <string>

#include "overlay/client/own_file.h"

namespace {

// Says a text on standard error the first time only: the list is rescanned
// every few seconds.
void warnOnce(const QString& text) {
    static QSet<QString> said;
    if (said.contains(text)) return;
    said.insert(text);
    qWarning().noquote() << text;
}

std::string localPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

}  // namespace

QString telemLogFolder(const QString& appDir) { return appDir + QStringLiteral("/telem_logs"); }

LogListing listTelemLogs(const QString& folder) {
    LogListing listing;
    const QFileInfo info(folder);
    if (!info.exists() && !info.isSymLink()) return listing;
    const std::string distrust = orvix::foreignFolderReason(localPath(folder), orvix::FolderLink::Refuse);
    if (!distrust.empty()) {
        // The folder is always the one beside the program: its name is
        // enough in the window, and the log line gives the whole path.
        listing.refusal = QStringLiteral("Папка telem_logs небезопасна: %1.\nДругие пользователи могут подменить "
                                         "её файлы; журналы из неё не показываются.")
                              .arg(QString::fromStdString(distrust));
        warnOnce(QStringLiteral("журналы не показаны: папка %1 небезопасна: %2")
                     .arg(folder, QString::fromStdString(distrust)));
        return listing;
    }
    const QFileInfoList files = QDir(folder).entryInfoList({QStringLiteral("telem_*.tlog")},
                                                           QDir::Files | QDir::System, QDir::Name);
    listing.items.reserve(files.size());
    for (const QFileInfo& f : files) {
        std::string reason;
        if (orvix::checkOwnFile(localPath(f.absoluteFilePath()), &reason) != orvix::OwnFile::Own) {
            warnOnce(QStringLiteral("журнал не показан: %1 — %2").arg(f.absoluteFilePath(), QString::fromStdString(reason)));
            continue;
        }
        listing.items.append({f.absoluteFilePath(), logFileLabel(f.fileName(), f.size())});
    }
    return listing;
}

QString logFileLabel(const QString& fileName, qint64 size) {
    // Without "telem_" and ".tlog".
    QString stamp = fileName.mid(6, fileName.size() - 11);
    stamp.replace(QLatin1Char('_'), QLatin1Char(' '));
    return stamp + QStringLiteral("  (") + QString::number(size / 1024) + QStringLiteral(" КБ)");
}
