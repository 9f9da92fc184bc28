#include <QStringList>

#include <algorithm>

#include "station/update/update_manager.h"

namespace {

// One dotted part as a number; anything that is not a base-10 number that
// fits an int counts as 0, so "1-beta" ranks like "0".
int versionPart(const QStringList& parts, qsizetype i) {
    if (i >= parts.size()) return 0;
    bool ok = false;
    const int value = parts[i].toInt(&ok, 10);
    return ok ? value : 0;
}

}  // namespace

bool UpdateManager::isNewer(const QString& candidate, const QString& current) {
    const QStringList a = candidate.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    const QStringList b = current.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    const qsizetype n = std::max(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const int x = versionPart(a, i);
        const int y = versionPart(b, i);
        if (x != y) return x > y;
    }
    return false;
}
