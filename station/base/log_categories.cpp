#include "station/base/log_categories.h"

#include <QDateTime>
#include <QFileInfo>

#include "overlay/client/config.h"
#include "station/base/app_dir.h"

// Each category is on for every level from debug upwards; Qt's own rule
// sources still apply.
#define TARVEX_CATEGORY(accessor, name)                    \
    const QLoggingCategory& accessor() {                   \
        static const QLoggingCategory c(name, QtDebugMsg); \
        return c;                                          \
    }

TARVEX_CATEGORY(lcMain, "tarvex.main")
TARVEX_CATEGORY(lcConfig, "tarvex.config")
TARVEX_CATEGORY(lcJoystick, "tarvex.joystick")
TARVEX_CATEGORY(lcCrossfire, "tarvex.crossfire")
TARVEX_CATEGORY(lcVideo, "tarvex.video")
TARVEX_CATEGORY(lcRecorder, "tarvex.recorder")

#undef TARVEX_CATEGORY

bool diagVerbose() {
    static const bool verbose = [] {
        if (!qEnvironmentVariableIsEmpty("TARVEX_VERBOSE")) return true;
        // Without a known state directory there is no marker to look for:
        // the file system's root is never taken in its place.
        const std::string dir = orvix::Config::defaultDir();
        if (dir.empty()) {
            qCWarning(lcMain) << "verbose marker not looked for: the state directory is unknown"
                                 " (neither XDG_DATA_HOME nor HOME is set)";
            return false;
        }
        return QFileInfo::exists(QString::fromStdString(dir) + QStringLiteral("/verbose"));
    }();
    return verbose;
}

void logExitTrace(const QString& text) {
    if (!text.contains(QStringLiteral("CRASH")) && !text.contains(QStringLiteral("обновлен"))) return;
    appendLogLine(applicationDir() + QStringLiteral("/exit_trace.log"),
                  QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")) +
                      QLatin1Char(' ') + text);
}
