#include "station/app/gst_environment.h"

#include <QDir>
#include <QFileInfo>

#include "station/app/program_folder.h"

void applyGstDebugSwitch() {
    if (qEnvironmentVariableIsSet("TARVEX_GST_DEBUG")) qputenv("GST_DEBUG", "3");
}

void preparePluginEnvironment(const QString& programFolder) {
    // Programs and plugins are run from the folder: one that others can
    // change is left out of both.
    if (!checkProgramFolder(programFolder).trusted) return;
    const QString folder = QDir::fromNativeSeparators(programFolder);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", folder.toUtf8() + QDir::listSeparator().toLatin1() + path);
    // Debian's own plugins serve unless a release ships its own beside the
    // program.
    const QString plugins = folder + QStringLiteral("/gstreamer-1.0");
    if (!QFileInfo(plugins).isDir()) return;
    qputenv("GST_PLUGIN_PATH", plugins.toUtf8());
    qputenv("GST_PLUGIN_SYSTEM_PATH", plugins.toUtf8());
}
