/*
 * Stamps a text with the local time of day and appends it to orvix_log.txt.
 */
#include "station/link/orvix_log.h"

#include <QTime>

#include "station/link/app_dir.h"

void orvLog(const QString& text) {
    appendLogLine(applicationDir() + QStringLiteral("/orvix_log.txt"),
                  QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz")) + QLatin1Char(' ') + text);
}
