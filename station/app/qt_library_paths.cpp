#include "station/app/qt_library_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QStringList>

namespace {

QString canonical(const QString& folder) {
    const QString path = QDir(folder).canonicalPath();
    return path.isEmpty() ? QDir::cleanPath(folder) : path;
}

}  // namespace

void keepQtPluginsOutOf(const QString& folder) {
    // Qt adds the executable's folder to its library paths when the
    // application object is made, and of the paths set before then keeps
    // only the removals from the paths it knew itself. So Qt is made to know
    // the folder first, through QT_PLUGIN_PATH read here once (and put back
    // at once, for the programs the station starts), and the folder is then
    // removed: the application object cannot add it again, and the plugins
    // it loads while it is made (the platform and its theme) come from Qt's
    // own folder only.
    const bool wasSet = qEnvironmentVariableIsSet("QT_PLUGIN_PATH");
    const QByteArray previous = qgetenv("QT_PLUGIN_PATH");
    qputenv("QT_PLUGIN_PATH", QFile::encodeName(folder));
    QStringList paths = QCoreApplication::libraryPaths();
    if (wasSet)
        qputenv("QT_PLUGIN_PATH", previous);
    else
        qunsetenv("QT_PLUGIN_PATH");
    paths.removeAll(canonical(folder));
    QCoreApplication::setLibraryPaths(paths);
}
