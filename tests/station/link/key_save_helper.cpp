// The network key's storage in a process of its own, for the faults test
// that kills a station mid-save: "save A B" saves the two keys in turn
// without end (printing "ready" and the first save's milliseconds once it
// is done), "load" prints the stored key.
#include <QElapsedTimer>
#include <QString>

#include <cstdio>
#include <cstring>

#include "station/link/orvix_link.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "load") == 0) {
        std::printf("%s", OrvixLink::loadKey().toUtf8().constData());
        return 0;
    }
    if (argc != 4 || std::strcmp(argv[1], "save") != 0) {
        std::fprintf(stderr, "usage: %s save KEY_A KEY_B | load\n", argv[0]);
        return 2;
    }
    const QString keys[] = {QString::fromUtf8(argv[2]), QString::fromUtf8(argv[3])};
    QElapsedTimer first;
    first.start();
    for (unsigned long i = 0;; ++i) {
        QString error;
        if (!OrvixLink::saveKey(keys[i % 2], &error)) {
            std::fprintf(stderr, "save failed: %s\n", error.toUtf8().constData());
            return 1;
        }
        if (i == 0) {
            std::printf("ready %lld\n", static_cast<long long>(first.elapsed()));
            std::fflush(stdout);
        }
    }
}
