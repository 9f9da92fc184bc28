#include "viewer/log_folder.h"

#include <QDir>
#include <QFileInfo>

QString telemLogFolder(const QString& appDir) { return appDir + QStringLiteral("/telem_logs"); }

QList<LogFileItem> listTelemLogs(const QString& folder) {
    QList<LogFileItem> items;
    const QFileInfoList files =
        QDir(folder).entryInfoList({QStringLiteral("telem_*.tlog")}, QDir::Files, QDir::Name);
    items.reserve(files.size());
    for (const QFileInfo& f : files) items.append({f.absoluteFilePath(), logFileLabel(f.fileName(), f.size())});
    return items;
}

QString logFileLabel(const QString& fileName, qint64 size) {
    // Without "telem_" and ".tlog".
    QString stamp = fileName.mid(6, fileName.size() - 11);
    stamp.replace(QLatin1Char('_'), QLatin1Char(' '));
    return stamp + QStringLiteral("  (") + QString::number(size / 1024) + QStringLiteral(" КБ)");
}
