/*
 * Creates the folder with mkdtemp, which writes the final name over the X's in pattern.
 */
#include "station/update/update_temp.h"

#include <QDir>
#include <QFile>

#include <stdlib.h>

QString makePrivateTempFolder() {
    QByteArray pattern = QFile::encodeName(QDir::tempPath() + QStringLiteral("/tarvex_update-XXXXXX"));
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return QFile::decodeName(pattern);
}
