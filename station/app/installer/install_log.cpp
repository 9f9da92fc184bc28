// The installer's two text files in the installation folder, in the form
// the operator knows: CR LF lines, local time stamps.
#include <QDateTime>
#include <QFile>
#include <QString>

#include "station/app/installer/installer.h"
#include "station/link/app_dir.h"

namespace installer {

void logLine(const std::string& folder, const std::string& message) {
    const QString path = QString::fromStdString(folder) + QLatin1Char('/') + QLatin1String(kLogFile);
    appendLogLine(path, QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                            QLatin1Char(' ') + QString::fromStdString(message));
}

void writeFailedMarker(const std::string& folder) {
    QFile file(QString::fromStdString(folder) + QLatin1Char('/') + QLatin1String(kFailedFile));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write("update failed, see update_install.log\r\n");
}

}  // namespace installer
