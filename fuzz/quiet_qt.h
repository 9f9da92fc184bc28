// The Qt targets' application: one QCoreApplication for the process, with
// Qt's own messages dropped (the code under test logs every refusal, which
// would drown libFuzzer's output), save a fatal one, which aborts so that
// libFuzzer keeps its input.
#pragma once

#include <QCoreApplication>
#include <QString>

#include <cstdio>
#include <cstdlib>

namespace orvix::fuzz {

// Drops Qt's messages save a fatal one, which aborts. For a target that
// makes an application of another kind (QApplication for widgets).
inline void quietQtMessages() {
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtFatalMsg) {
            std::fprintf(stderr, "%s\n", qPrintable(text));
            std::abort();
        }
    });
}

inline void startQuietQtApp(int* argc, char*** argv) {
    quietQtMessages();
    new QCoreApplication(*argc, *argv);
}

}  // namespace orvix::fuzz
