// TarvexTelem: replays the station's telemetry logs from telem_logs next to
// this program. No command-line options.
#include <QApplication>
#include <QIcon>

#include "viewer/telem_window.h"
#include "viewer/viewer_style.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/resources/icon.ico")));
    app.setStyleSheet(viewerStyleSheet());
    TelemWindow window;
    window.show();
    return QApplication::exec();
}
