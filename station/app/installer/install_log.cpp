// The installer's two text files in the installation folder, in the form
// the operator knows: CR LF lines, local time stamps.
#include <unistd.h>

#include <QDateTime>
#include <QString>

#include "station/app/installer/installer.h"
#include "station/base/app_dir.h"
#include "station/base/log_file.h"

namespace installer {

void logLine(const std::string& folder, const std::string& message) {
    const QString path = QString::fromStdString(folder) + QLatin1Char('/') + QLatin1String(kLogFile);
    appendLogLine(path, QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                            QLatin1Char(' ') + QString::fromStdString(message));
}

void writeFailedMarker(const std::string& folder) {
    const QString path = QString::fromStdString(folder) + QLatin1Char('/') + QLatin1String(kFailedFile);
    QString reason;
    const int fd = openPrivateFile(path, &reason, true);
    if (fd < 0) {
        warnFileSkipped(path, reason);
        return;
    }
    static const char kText[] = "update failed, see update_install.log\r\n";
    (void)!::write(fd, kText, sizeof kText - 1);
    ::close(fd);
}

}  // namespace installer
