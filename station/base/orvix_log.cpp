#include "station/base/orvix_log.h"

#include <QTime>

#include <mutex>

#include "station/base/app_dir.h"

void orvLog(const QString& text) {
    // The control bridge's and the RC sender's threads log beside the GUI
    // thread: one line at a time, its time stamp taken in the order written
    // (the C library's time zone state behind it is shared too).
    static std::mutex lineOrder;
    const std::lock_guard<std::mutex> lock(lineOrder);
    appendLogLine(applicationDir() + QStringLiteral("/orvix_log.txt"),
                  QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz")) + QLatin1Char(' ') + text);
}
