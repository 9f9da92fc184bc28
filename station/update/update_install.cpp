#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include "station/base/app_dir.h"
#include "station/base/log_categories.h"
#include "station/update/update_manager.h"

void UpdateManager::installUpdate(const QString& zipPath) {
    const QString folder = applicationDir();
    // The installer waits for this process to end, unpacks the archive over
    // the folder and starts the program again; it is started with an
    // argument list, never through a shell, and outlives this process.
    const QString installer = folder + QStringLiteral("/tarvex-update");
    const QStringList arguments = {
        QString::number(QCoreApplication::applicationPid()),
        zipPath,
        folder,
        QFileInfo(QCoreApplication::applicationFilePath()).fileName(),
    };
    if (!QProcess::startDetached(installer, arguments)) {
        emit installError(QStringLiteral("Не удалось запустить программу установки"));
        return;
    }
    logExitTrace(QStringLiteral("exit: запущена установка обновления"));
    QCoreApplication::quit();
}
