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

struct LogListing {
    QList<LogFileItem> items;
    // Why nothing of the folder is listed, for the operator; empty when
    // the folder may be listed (or is not there).
    QString refusal;
};

// The plain files "telem_*.tlog" of the user's own in the folder, by name
// (oldest first for the names the station gives); nothing when there is
// no such folder. As the station writes only into a folder of its user's
// own, none of whose logs another user may write, a folder that is a link,
// is another user's, or that others may write lists nothing and says why,
// and a file that is not a plain file of the user's own (a link, a device,
// another user's) is left out; each is said once on standard error.
LogListing listTelemLogs(const QString& folder);

// "telem_2026-12-14_09-30-05.tlog" of 5000 bytes reads
// "2026-12-14 09-30-05  (4 КБ)".
QString logFileLabel(const QString& fileName, qint64 size);
