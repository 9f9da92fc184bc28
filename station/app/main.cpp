// Tarvex.Velto: one copy per machine, the crash trace, GStreamer's
// environment, the application with its style, cursor, font and Qt's
// Russian texts, the stop signals, then the main window and the event loop.
// When the loop returns, everything that runs threads or holds sockets goes
// while the application still exists: the window with its video and RC
// client, then the link with its engine, then GStreamer. A stop signal ends
// the loop as the window's close does; Qt ending the process itself (its
// display gone) leaves through the exit handler below.
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>

#include <gst/gst.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "station/app/app_style.h"
#include "station/app/crash_trace.h"
#include "station/app/gst_environment.h"
#include "station/app/hand_cursor_filter.h"
#include "station/app/program_folder.h"
#include "station/app/qt_library_paths.h"
#include "station/app/qt_translation.h"
#include "station/app/single_instance.h"
#include "station/app/stop_signals.h"
#include "station/app/test_overrides.h"
#include "station/base/app_dir.h"
#include "station/base/log_categories.h"
#include "station/base/open_files.h"
#include "station/link/orvix_link.h"
#include "station/update/app_version.h"
#include "station/ui/keep_awake.h"
#include "station/ui/main_window.h"

namespace {

const char kInstanceName[] = "Tarvex_Instance_Check";

// The window while the event loop may run.
MainWindow* g_window = nullptr;

// Qt ends the process with exit() when it loses its display, from inside
// the event loop: the window is never closed or destroyed then. The board
// is released and a recording finished without touching a widget; the link
// stops after this (its own exit handler), without reaching the window.
void endUnderTheWindow() {
    if (MainWindow* window = g_window) {
        g_window = nullptr;
        window->endAtProcessExit();
    }
}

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
    // Before any thread exists: a stop signal during start-up waits for the
    // handlers instead of ending the process by its default action.
    holdStopSignals();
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
        // A second copy's box ends on a stop signal as it always did.
        releaseStopSignals();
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

        // Installed before the window: a signal during its key step ends
        // that step's box, and the loop is then never entered.
        MainWindow* built = nullptr;
        StopSignals stopSignals([&built] {
            if (built)
                built->closeWithoutQuestion();
            else
                QCoreApplication::exit(0);
        });
        auto window = std::make_unique<MainWindow>();
        built = window.get();
        // Registered after the link's first use, so that it runs before the
        // link's own handler.
        g_window = built;
        std::atexit(&endUnderTheWindow);
        window->show();
        if (!stopSignals.requested()) result = app.exec();
        g_window = nullptr;

        KeepAwake::instance().request(AwakeState::None);
        window.reset();
        built = nullptr;
        OrvixLink::instance()->stop();
        gst_deinit();
    }
    return result;
}
