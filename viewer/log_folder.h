// The folder of telemetry logs next to the program, and its listing.
#pragma once

#include <QList>
#include <QString>

// `appDir` + "/telem_logs", where the station installed in the same folder
// writes its logs.
QString telemLogFolder(const QString& appDir);

struct LogFileItem {
    QString path;   // absolute
    QString label;  // what the log list shows
};

// The plain files "telem_*.tlog" of the folder, by name (oldest first for
// the names the station gives); empty when there is no such folder.
QList<LogFileItem> listTelemLogs(const QString& folder);

// "telem_2026-12-14_09-30-05.tlog" of 5000 bytes reads
// "2026-12-14 09-30-05  (4 КБ)".
QString logFileLabel(const QString& fileName, qint64 size);
