// Tarvex.Velto: one copy per machine, the crash trace, GStreamer's
// environment, the application with its style, cursor, font and Qt's
// Russian texts, then the main window and the event loop. When the loop
// returns, everything that runs threads or holds sockets goes while the
// application still exists: the window with its video and RC client, then
// the link with its engine, then GStreamer.
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>

#include <gst/gst.h>

#include <cstdio>
#include <memory>

#include "station/app/app_style.h"
#include "station/app/crash_trace.h"
#include "station/app/gst_environment.h"
#include "station/app/hand_cursor_filter.h"
#include "station/app/program_folder.h"
#include "station/app/qt_library_paths.h"
#include "station/app/qt_translation.h"
#include "station/app/single_instance.h"
#include "station/app/test_overrides.h"
#include "station/link/app_dir.h"
#include "station/link/log_categories.h"
#include "station/link/open_files.h"
#include "station/link/orvix_link.h"
#include "station/ui/app_version.h"
#include "station/ui/keep_awake.h"
#include "station/ui/main_window.h"

namespace {

const char kInstanceName[] = "Tarvex_Instance_Check";

// The folder of the executable, known before any Qt object exists.
QString executableFolder() {
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
}

// The refusal of a second copy: on standard error, and in a box when there
// is a display to show it on.
void reportAlreadyRunning(int argc, char** argv) {
    const QString caption = QStringLiteral("Tarvex.Velto - Ошибка");
    const QString text = QStringLiteral(
        "Tarvex.Velto уже запущен!\n\nПожалуйста, закройте предыдущий экземпляр перед запуском нового.");
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return;
    QApplication app(argc, argv);
    QMessageBox::critical(nullptr, caption, text);
}

}  // namespace

int main(int argc, char** argv) {
    raiseOpenFilesLimit();
    // Qt reads its plugins and its qt.conf from the executable's folder as
    // well: from one that others may write, neither, before anything of Qt
    // runs. The program carries Qt's own paths as an embedded qt.conf, which
    // Qt prefers to any beside it; a folder of the user's own keeps Qt's
    // usual lookup.
    const QString qtFolder = executableFolder();
    if (checkProgramFolder(qtFolder).trusted)
        Q_CLEANUP_RESOURCE(qt_paths);
    else
        keepQtPluginsOutOf(qtFolder);

    const TestOverrides overrides = readTestOverrides();
    const QString folder = overrides.appDir.isEmpty() ? qtFolder : overrides.appDir;
    // Set now, so that the crash trace knows it before the application does.
    setApplicationDir(folder);
    if (overrides.ports) setLocalPorts(*overrides.ports);

    SingleInstance instance;
    if (!instance.acquire(SingleInstance::perUserName(QString::fromLatin1(kInstanceName)) +
                          overrides.instanceSuffix)) {
        reportAlreadyRunning(argc, argv);
        return 1;
    }
    installCrashHandlers(folder + QStringLiteral("/exit_trace.log"));
    applyGstDebugSwitch();

    int result = 0;
    {
        QApplication app(argc, argv);
        app.setStyleSheet(applicationStyleSheet());
        chooseApplicationFont(app);
        app.installEventFilter(new HandCursorFilter(&app));
        installQtTranslation(app);
        preparePluginEnvironment(QCoreApplication::applicationDirPath());
        gst_init(&argc, &argv);
        app.setWindowIcon(QIcon(QStringLiteral(":/icon.ico")));
        qCInfo(lcMain).noquote() << "Tarvex.Velto version" << appVersion();
        warnAboutProgramFolder(folder, checkProgramFolder(folder));
        KeepAwake::instance().request(AwakeState::Display);

        auto window = std::make_unique<MainWindow>();
        window->show();
        result = app.exec();

        KeepAwake::instance().request(AwakeState::None);
        window.reset();
        OrvixLink::instance()->stop();
        gst_deinit();
    }
    return result;
}
