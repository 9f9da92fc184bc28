// tarvex-store-key: stores a network key the way the station does, into
// the state directory of $XDG_DATA_HOME, so that a station started with the
// same environment finds it: a station set up without its window (the demo
// network, the program's tests). The key is read from a file so that it
// never shows in the process list.
//
//   tarvex-store-key KEYFILE
#include <QCoreApplication>
#include <QFile>

#include <cstdio>

#include "station/link/orvix_link.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: tarvex-store-key KEYFILE\n");
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "tarvex-store-key: cannot read %s\n", argv[1]);
        return 1;
    }
    const QString key = QString::fromUtf8(file.readLine()).trimmed();
    if (!OrvixLink::keyIsValid(key)) {
        std::fprintf(stderr, "tarvex-store-key: the file holds no valid network key\n");
        return 1;
    }
    QString error;
    if (!OrvixLink::saveKey(key, &error)) {
        std::fprintf(stderr, "tarvex-store-key: %s\n", error.toUtf8().constData());
        return 1;
    }
    return 0;
}
