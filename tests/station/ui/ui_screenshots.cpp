// Renders one picture per widget family, as the operator would see them
// over a video picture, so that a person can look at them:
//   tarvex_ui_screenshots --screenshot DIR
// Without the flag the pictures go to a temporary folder and are read back,
// which is how the test suite keeps this program working.
#include <QApplication>
#include <QDir>
#include <QHostAddress>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "station/app/app_style.h"
#include "station/base/local_ports.h"
#include "station/link/orvix_link.h"
#include "station/ui/activation_dialog.h"
#include "station/ui/direct_connect_dialog.h"
#include "station/ui/mav_heading.h"
#include "station/ui/mav_hud.h"
#include "station/ui/mav_level.h"
#include "station/ui/menu_overlay.h"
#include "station/ui/message_box.h"
#include "station/ui/outlined_label.h"
#include "station/ui/overlay_buttons.h"
#include "station/ui/status_bar.h"
#include "station/ui/settings_dialog.h"
#include "station/ui/sticks_overlay.h"
#include "station/ui/tiles_dialog.h"
#include "station/ui/tiles_overlay.h"
#include "tests/peers/board/settings_service.h"
#include "tests/station/ui/fake_joystick.h"
#include "tests/station/ui/settings_test_access.h"
#include "tests/station/ui/tiles_view.h"

namespace {

// Sky, ground, a bright patch and a dark one: texts must stay legible over
// all of them.
class VideoStandIn : public QWidget {
public:
    // The size is fixed here because the callers work out the overlays' places from it, and grab()
    // renders the widget at this size.
    explicit VideoStandIn(QSize size) { resize(size); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QLinearGradient g(0, 0, 0, height());
        g.setColorAt(0, QColor(120, 170, 225));
        // The stops at 0.55 and 0.56 almost touch, so the sky turns into ground at a sharp
        // horizon: in a view 720 pixels high, between rows 396 and 403.
        g.setColorAt(0.55, QColor(200, 215, 230));
        g.setColorAt(0.56, QColor(95, 120, 70));
        g.setColorAt(1, QColor(60, 70, 45));
        p.fillRect(rect(), g);
        // The bright patch fills the left third of the bottom quarter and the dark one the right
        // third. With integer division a 1000 by 720 view gives patches 333 wide from row 540 on,
        // the dark one starting at x 666.
        p.fillRect(QRect(0, height() * 3 / 4, width() / 3, height() / 4), QColor(240, 240, 235));
        p.fillRect(QRect(width() * 2 / 3, height() * 3 / 4, width() / 3, height() / 4), QColor(15, 15, 20));
    }
};

// Shows the widget and brings it to its final look. The result of the wait is dropped, so a window
// that is not exposed within 30 seconds is still grabbed. Calling it again for a visible widget is
// harmless, which lets the dialogs be settled once for typing and again by save().
void settle(QWidget* w) {
    w->show();
    (void)QTest::qWaitForWindowExposed(w, 30000);
    // Run the posted layout and polish requests before the grab.
    QCoreApplication::sendPostedEvents();
    // Handles what the delivered layout and polish requests have caused in turn, such as repaints.
    QCoreApplication::processEvents();
}

// Settles the widget and writes it, children included, as one picture; the image format follows
// from the suffix of the name. The callers stop at the first false.
bool save(QWidget* w, const QString& dir, const QString& name) {
    settle(w);
    const QString path = QDir(dir).filePath(name);
    if (!w->grab().save(path)) {
        std::fprintf(stderr, "ui_screenshots: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

bool overlays(const QString& dir) {
    const QSize view(1000, 720);
    // The widgets below get the video as their parent, so they appear in its grab and are deleted
    // with it. They are added before save() shows the video; a child added to a window already
    // visible would need a show() of its own.
    VideoStandIn video(view);
    // Outlined labels: default, coloured, rim off, left-aligned.
    const struct {
        const char* text;
        QColor colour;
        bool rim;
        Qt::Alignment align;
    } labels[] = {
        {"Пинг: 23", Qt::white, true, Qt::AlignCenter},
        {"CV: ошибка", QColor(229, 83, 75), true, Qt::AlignCenter},
        {"GPS: 3D FIX (без обводки)", QColor(200, 205, 215, 179), false, Qt::AlignLeft},
        {"Слева: ЁЖЗЙЩЪЫЭЮЯ ёжзйщъыэюя", QColor(217, 180, 74), true, Qt::AlignLeft},
    };
    // Labels 40 high at a step of 44 start at rows 10, 54, 98 and 142. The last ends at 182, just
    // above the menu placed at 190.
    int y = 10;
    for (const auto& l : labels) {
        auto* label = new OutlinedLabel(QString::fromUtf8(l.text), &video);
        label->setTextColor(l.colour);
        label->setOutlineEnabled(l.rim);
        label->setAlignment(l.align);
        label->setGeometry(10, y, 640, 40);
        y += 44;
    }

    auto* bar = new StatusBar(&video);
    bar->setGeometry(0, view.height() - 40, view.width(), 40);
    bar->setPingValue(23.7);
    bar->setFpsValue(30);
    bar->setDetectionState("1");
    bar->setJoystickConnected(true);
    bar->setStreamActive(true);
    bar->setRecording(true);

    // Static so that it outlives the sticks overlay, which gets a pointer to it. A plain local
    // declared here would be destroyed before the video and the overlay that the video owns.
    static FakeJoystick joystick;
    joystick.state[0] = 20000;
    joystick.state[1] = -9000;
    joystick.state[2] = 32767;
    joystick.state[3] = -16000;
    auto* sticks = new SticksOverlay(&joystick, &video);
    // Comes after the axis values are set, so that the sample reads those.
    sticks->sample();
    auto* disconnect = new DisconnectButton(&video);
    // Stacked in the bottom-right corner, 12 pixels apart and from the edges.
    disconnect->move(view.width() - 12 - disconnect->width(), view.height() - 40 - 12 - disconnect->height());
    // Placed from disconnect->y(), so the button has to be moved first.
    sticks->move(view.width() - 12 - sticks->width(), disconnect->y() - 12 - sticks->height());
    auto* button = new OverlayButton(QStringLiteral("Запись"), &video);
    button->move(view.width() - 12 - button->width(), 10);

    auto* menu = new MenuOverlay(false, &video);
    menu->setSshPort(2222);
    // The menu takes its final size before the move, because the centring reads its width().
    menu->adjustSize();
    menu->move((view.width() - menu->width()) / 2, 190);
    menu->toggle();
    return save(&video, dir, "overlays.png");
}

bool hud(const QString& dir) {
    VideoStandIn video(QSize(1280, 720));
    auto* level = new MavLevel(&video);
    level->resize(video.size());
    // The fields are written directly, with no update() call: the widget is painted for the first
    // time in save() and reads them then.
    level->roll = 12;
    level->pitch = 6;
    level->armText = "ARM";
    // The last argument is the number of decimals, to which the value is rounded: 123.4 becomes
    // "123 м" here, and 7.26 below becomes "7.3 м/с".
    level->altText = QStringLiteral("%1 м").arg(123.4, 0, 'f', 0);
    level->speedText = QStringLiteral("%1 м/с").arg(7.26, 0, 'f', 1);
    auto* heading = new MavHeading(&video);
    // Uses the width that the widget has straight after construction, as no layout places it.
    heading->move((1280 - heading->width()) / 2, 8);
    heading->heading = 47.3;
    heading->modeText = "LOITER";
    auto* readouts = new MavHud(&video);
    readouts->resize(video.size());
    MavTelemetry t;
    t.valid = true;
    t.gpsFixType = 3;
    t.batteryVoltage = 12.57;
    readouts->setTelemetry(t);
    if (!save(&video, dir, "hud.png")) return false;

    // The unknown heading, and a view too narrow for the horizon's wings.
    VideoStandIn small(QSize(320, 300));
    auto* narrow = new MavLevel(&small);
    narrow->resize(small.size());
    narrow->roll = -20;
    // Neither heading nor modeText is assigned, so the picture shows what a new MavHeading draws
    // by itself.
    auto* unknown = new MavHeading(&small);
    unknown->move((small.width() - unknown->width()) / 2, 0);
    return save(&small, dir, "hud_narrow_unknown.png");
}

bool dialogs(const QString& dir) {
    ActivationDialog key(nullptr);
    settle(&key);
    // Typed as key events instead of setText(), so a validator, an input mask or a textEdited
    // handler acts as it would for an operator.
    QTest::keyClicks(key.keyEdit, "0123456789abcdef01");
    if (!save(&key, dir, "activation_dialog.png")) return false;

    DirectConnectDialog direct(nullptr);
    settle(&direct);
    QTest::keyClicks(direct.ipEdit(), "192.168.1.");
    // Return is pressed while the last number of the address is still missing, so the picture
    // shows how the dialog takes an unfinished address.
    QTest::keyClick(direct.ipEdit(), Qt::Key_Return);
    if (!save(&direct, dir, "direct_connect_dialog.png")) return false;

    QMessageBox box(QMessageBox::Question, "Перезагрузка борта",
                    "Перезагрузить борт? Связь и видеопоток прервутся, пока устройство перезагружается.",
                    QMessageBox::Yes | QMessageBox::No);
    ruButtons(box);
    // save() uses show() and not exec(), so nothing blocks waiting for an answer to the question.
    return save(&box, dir, "message_box.png");
}


// Boards in every state the panel and the list know, with names and
// serials as a board may report them (markup among them, shown as text).
QList<OrvDevice> someBoards(qint64 now) {
    using tiles_test::device;
    constexpr quint64 station = 0;  // no link started: every busy board is another station's
    // The last-seen times count back from `now`: with 1,800,000,000 the first offline board was
    // seen at 1,799,992,800 and the last one at 1,799,740,800. The offline board between them
    // keeps the default lastSeen of 0.
    return {
        device(0x0000a1b2c3d4e5f6ULL, QStringLiteral("Ровер-1"), true, 0, QStringLiteral("RPI-0042")),
        device(0x0000020000000002ULL, QStringLiteral("Катер"), true, 0x0000aa0000000001ULL),
        device(0x0000020000000003ULL, QString(), true, station),
        device(0x0000020000000004ULL, QStringLiteral("Склад <b>2</b>"), false, 0, QStringLiteral("SN<i>7</i>"),
               static_cast<quint64>(now - 2 * 3600)),
        device(0x0000020000000005ULL, QStringLiteral("Дрон"), false),
        device(0x0000020000000006ULL, QStringLiteral("Тележка"), true, 0, QStringLiteral("RPI-0100")),
        device(0x0000020000000007ULL, QStringLiteral("Мачта"), false, 0, QString(),
               static_cast<quint64>(now - 3 * 86400)),
    };
}

bool tiles(const QString& dir) {
    // A fixed instant serves both as the panel's clock and as the base of the boards' last-seen
    // times, so the ages in the panel do not depend on the day of the run.
    const qint64 now = 1'800'000'000;
    VideoStandIn video(QSize(1280, 720));
    auto* panel = new TilesOverlay(&video);
    TilesOverlayTestAccess::setClock(*panel, [now] { return now; });
    panel->move((video.width() - panel->width()) / 2, (video.height() - panel->height()) / 2);
    panel->ensureVisible();
    // Has to be taken before onDevices(), while the panel is still without a list.
    if (!save(&video, dir, "tiles_loading.png")) return false;
    panel->onDevices(someBoards(now));
    // The tile under the pointer, and one with the keyboard focus.
    const auto shown = tiles_test::tiles(*panel);
    // tiles_test::tiles() leaves out cells that hold no framed tile, so the result may be shorter
    // than the list of boards; the size check keeps index 1 valid.
    if (shown.size() > 1) shown[1].frame->setFocus();
    if (!save(&video, dir, "tiles.png")) return false;

    TilesDialog list(nullptr);
    list.setDevices(someBoards(now));
    // The list must be filled first, or there would be no row 0 to select.
    list.list->setCurrentRow(0);
    if (!save(&list, dir, "tiles_dialog.png")) return false;
    TilesDialog empty(nullptr);
    empty.setDevices({});
    return save(&empty, dir, "tiles_dialog_empty.png");
}

// The settings dialog of a board that the program plays itself: the
// dialog's requests go to a socket of this program standing in for the
// bridge, and the board's answers are handed to the link's signal.
bool settings(const QString& dir) {
    QUdpSocket bridge;
    // Port 0 lets the system pick a free port, which localPort() then reports.
    if (!bridge.bind(QHostAddress(QHostAddress::LocalHost), 0)) return false;
    // Takes the present ports and replaces the bridge's alone, so the others keep their values.
    // This is done before the first dialog exists.
    LocalPorts ports = localPorts();
    ports.bridge = bridge.localPort();
    setLocalPorts(ports);
    constexpr quint64 board = 0x0000a1b2c3d4e5f6ULL;
    OrvixLink* link = OrvixLink::instance();
    // Plays a datagram from the board by emitting the link's signal with the MAC that the dialogs
    // are made with. A message is a four-letter tag, such as OPTS or UPDR, followed by its
    // payload, if it has one.
    const auto boardSays = [link](const std::string& message) {
        emit link->controlDatagramReceived(board, QByteArray::fromStdString(message));
    };

    SettingsDialog loading(board, nullptr);
    // Taken before the first boardSays(), so this dialog is still waiting for its answers.
    if (!save(&loading, dir, "settings_loading.png")) return false;

    SettingsDialog dialog(board, nullptr);
    settle(&dialog);
    boardSays("OPTS" + orvix::test::SettingsService::defaultOptions());
    boardSays("SETS" + orvix::test::SettingsService::defaultSettings("1.0.0"));
    if (!save(&dialog, dir, "settings_dialog.png")) return false;

    // An update under way: the board reports its download.
    SettingsDialogTestAccess::updateButton(dialog)->setEnabled(true);
    SettingsDialogTestAccess::startBoardUpdate(dialog);
    // Stopped so that the timer does not fire while save() runs the event loop; the board's side
    // of the update comes from the two messages below alone.
    SettingsDialogTestAccess::pollTimer(dialog).stop();
    boardSays("UPDR");
    // 660 of 1000 received, a download at 66 %.
    boardSays(R"(UPSP{"phase":"downloading","received":660,"total":1000})");
    if (!save(&dialog, dir, "settings_updating.png")) return false;
    // No closing message from the board follows, so the update is ended by hand before the dialog
    // is destroyed.
    SettingsDialogTestAccess::stopBoardUpdate(dialog);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before QApplication, which picks its platform plugin while it is constructed. A
    // platform already chosen in the environment is kept.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    // As the station draws them.
    app.setStyleSheet(applicationStyleSheet());
    QString dir;
    // Created even when a folder is given, and removed with its contents when main() returns.
    QTemporaryDir scratch;
    for (int i = 1; i < argc; ++i) {
        // A --screenshot without a folder after it falls through to the usage message and exit
        // code 2. When the flag is repeated, the last folder wins.
        if (std::strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc) {
            dir = QString::fromLocal8Bit(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--screenshot DIR]\n", argv[0]);
            return 2;
        }
    }
    // Has to be decided before the next line fills dir.
    const bool check = dir.isEmpty();
    if (check) dir = scratch.path();
    // mkpath() also succeeds when the folder is already there.
    if (!QDir().mkpath(dir)) {
        std::fprintf(stderr, "ui_screenshots: cannot create %s\n", qPrintable(dir));
        return 1;
    }
    // The first failing family ends the run. settings() stands last, so its change of the local
    // ports comes after the other pictures are made.
    if (!overlays(dir) || !hud(dir) || !dialogs(dir) || !tiles(dir) || !settings(dir)) return 1;
    if (check) {
        // These names repeat the ones passed to save(); a new picture is read back only if it is
        // added here too.
        for (const char* name : {"overlays.png", "hud.png", "hud_narrow_unknown.png", "activation_dialog.png",
                                 "direct_connect_dialog.png", "message_box.png", "tiles_loading.png", "tiles.png",
                                 "tiles_dialog.png", "tiles_dialog_empty.png", "settings_loading.png",
                                 "settings_dialog.png", "settings_updating.png"}) {
            const QImage img(QDir(dir).filePath(name));
            // Proves only that the file decodes and has a plausible width; what the picture shows
            // is left to a person.
            if (img.isNull() || img.width() < 100) {
                std::fprintf(stderr, "ui_screenshots: %s missing or unreadable\n", name);
                return 1;
            }
        }
    }
    return 0;
}
