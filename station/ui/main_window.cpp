// Construction of the window and its overlays, the labels, the title, the
// session panels, the joystick reports and the channel log.
#include "station/ui/main_window.h"

#include <QGraphicsOpacityEffect>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QResizeEvent>

#include "station/input/crossfire_client.h"
#include "station/input/joystick_handler.h"
#include "station/base/local_ports.h"
#include "station/link/orvix_link.h"
#include "station/telemetry/telem_log.h"
#include "station/video/video_widget.h"
#include "station/update/app_version.h"
#include "station/ui/keep_awake.h"
#include "station/ui/mav_heading.h"
#include "station/ui/mav_hud.h"
#include "station/ui/mav_level.h"
#include "station/ui/menu_overlay.h"
#include "station/ui/message_box.h"
#include "station/ui/overlay_buttons.h"
#include "station/ui/status_bar.h"
#include "station/ui/sticks_overlay.h"
#include "station/ui/tiles_overlay.h"
#include "station/update/update_manager.h"

namespace {

// Five records a second; at 37 bytes for a Channels record that is 185 bytes a second while a
// joystick delivers data.
constexpr int kTelemetryLogIntervalMs = 200;
constexpr int kLogoSize = 32;

const QString kCornerLabelStyle =
    QStringLiteral("QLabel { color: rgba(255,255,255,128); background: transparent; font-size: 13px; }");

// The embedded logo cut to a 32 x 32 rounded square.
QPixmap roundedLogo() {
    // The aspect ratio is kept, so a 64 x 32 picture becomes 32 x 16, drawn from the top left with
    // the rest transparent.
    const QPixmap source =
        QPixmap(QStringLiteral(":/logo.jpg"))
            .scaled(kLogoSize, kLogoSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPixmap out(kLogoSize, kLogoSize);
    // A new QPixmap has undefined content, which would show in the corners outside the clip.
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, kLogoSize, kLogoSize), 10, 10);
    painter.setClipPath(clip);
    painter.drawPixmap(0, 0, source);
    return out;
}

}  // namespace

// The session record goes first and so opens the run's log. The widgets and the link's signal
// connections must be in place before the key step, which starts the link.
MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    TelemetryLog::event(QStringLiteral("SESSION"), QStringLiteral("start"));
    // The system stays up for the whole run; the display may turn off.
    preventSleep();
    setupUi();
    showDeviceIdDialog();
}

MainWindow::~MainWindow() {
    allowSleep();
    // The process is going without the close path (an update quits the
    // event loop): the board must not stay taken by a station that left.
    releaseBoard();
    pingTimer.stop();
    pingTimeoutTimer.stop();
    videoWidget->stop();
    // The pointer starts out null, and the window may go before any session has begun.
    if (crossfire) crossfire->stop();
}

// Creates the video widget first, because the overlays and labels are laid on it. statusBar, menu
// and crossfire are not created here and start out null, which is why handlers that can run
// without a session test them first.
void MainWindow::setupUi() {
    setWindowIcon(QIcon(QStringLiteral(":/icon.ico")));
    setWindowTitle(QStringLiteral("Tarvex.Velto"));
    setMinimumSize(1024, 768);
    setStyleSheet(QStringLiteral("QMainWindow{background-color:#000000;}"));

    videoWidget = new VideoWidget(localPorts().video, this);
    setCentralWidget(videoWidget);

    joystick = new JoystickHandler(this);

    connect(&telemetryTimer, &QTimer::timeout, this, &MainWindow::logTelemetry);
    // Runs from startup, with or without a session; logTelemetry itself decides whether there is
    // anything to write.
    telemetryTimer.start(kTelemetryLogIntervalMs);

    sticksOverlay = new SticksOverlay(joystick, videoWidget);
    sticksOverlay->hide();
    videoWidget->addCornerOverlay(sticksOverlay);

    disconnectButton = new DisconnectButton(videoWidget);
    disconnectButton->hide();
    videoWidget->addCornerOverlay(disconnectButton);
    connect(disconnectButton, &QPushButton::clicked, this, &MainWindow::disconnectFromDevice);

    versionLabel = new QLabel(QStringLiteral("версия ") + appVersion(), videoWidget);
    versionLabel->setStyleSheet(kCornerLabelStyle);
    // The label lies over the video, so clicks on it must pass through to what is beneath.
    versionLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    versionLabel->adjustSize();
    versionLabel->move(12, 8);

    ownIdLabel = new QLabel(videoWidget);
    ownIdLabel->setStyleSheet(kCornerLabelStyle);
    ownIdLabel->setAttribute(Qt::WA_TransparentForMouseEvents);

    tiles = new TilesOverlay(videoWidget);
    videoWidget->addCenterOverlay(tiles);
    connect(tiles, &TilesOverlay::deviceChosen, this, &MainWindow::connectToDevice);
    connect(tiles, &TilesOverlay::settingsRequested, this, &MainWindow::onSettingsRequested);
    connect(tiles, &TilesOverlay::wantDirect, this, &MainWindow::startDirectConnection);

    // The timeout is one deadline per start, while pingTimer repeats. Neither is started here.
    pingTimeoutTimer.setSingleShot(true);
    connect(&pingTimeoutTimer, &QTimer::timeout, this, &MainWindow::handlePingTimeout);
    connect(&pingTimer, &QTimer::timeout, this, &MainWindow::sendPingRequest);

    connect(videoWidget, &VideoWidget::recordingChanged, this, &MainWindow::onRecordingChanged);
    connect(videoWidget, &VideoWidget::streamActiveChanged, this, &MainWindow::onStreamActiveChanged);

    OrvixLink* link = OrvixLink::instance();
    // The link forwards the video only to the socket the widget holds, from
    // now until the window goes; between sessions too, so that the port is
    // never free for another program.
    connect(videoWidget, &VideoWidget::heldPortChanged, link, &OrvixLink::setVideoReceiver);
    // Called after the connect above, since a heldPortChanged sent during this call would
    // otherwise reach nobody.
    videoWidget->holdVideoPort();
    connect(link, &OrvixLink::telemetryReceived, this, &MainWindow::onMavTelemetry);
    // This signal has two slots here, and Qt calls them in the order of connecting: onMavProbe,
    // then noteSessionAnswer.
    connect(link, &OrvixLink::controlDatagramReceived, this, &MainWindow::onMavProbe);
    connect(link, &OrvixLink::controlDatagramReceived, this, &MainWindow::noteSessionAnswer);
    connect(link, &OrvixLink::stopping, this, &MainWindow::onLinkStopping);
    // The key help says where ssh reaches the board, or that nothing of
    // ours listens for it.
    connect(link, &OrvixLink::sshPortChanged, this, [this](int port) {
        if (menu) menu->setSshPort(port);
    });

    mavHud = new MavHud;
    mavHud->hide();
    videoWidget->addMavHudOverlay(mavHud);
    // Both widgets must exist by now, as their pointers are handed over here.
    mavHud->keepClearOf(sticksOverlay);
    mavHud->keepClearOf(disconnectButton);
    mavLevel = new MavLevel;
    mavLevel->setAttribute(Qt::WA_TranslucentBackground);
    mavLevel->hide();
    videoWidget->addLevelOverlay(mavLevel);
    mavHeading = new MavHeading;
    mavHeading->setAttribute(Qt::WA_TranslucentBackground);
    mavHeading->setFixedSize(460, 112);
    mavHeading->hide();
    videoWidget->addTopCenterOverlay(mavHeading);

    hudHideTimer.setSingleShot(true);
    connect(&hudHideTimer, &QTimer::timeout, this, &MainWindow::hideHud);

    connect(videoWidget, &VideoWidget::fpsChanged, this, [this](int fps) {
        if (statusBar) statusBar->setFpsValue(fps);
    });

    setupLogo();

    updateManager = new UpdateManager(this);
    connectUpdateManager();

    // Comes last because showing the window brings the first resizeEvent, which uses ownIdLabel
    // and videoWidget without a null test.
    showMaximized();
}

void MainWindow::setupLogo() {
    logoLabel = new QLabel(videoWidget);
    logoLabel->setAttribute(Qt::WA_TranslucentBackground);
    logoLabel->setFixedSize(kLogoSize, kLogoSize);
    logoLabel->setCursor(Qt::PointingHandCursor);
    logoLabel->setPixmap(roundedLogo());
    logoEffect = new QGraphicsOpacityEffect(logoLabel);
    logoEffect->setOpacity(0.25);
    logoLabel->setGraphicsEffect(logoEffect);
    // Animates the effect's opacity property, not the label, so the effect has to be created
    // first.
    logoAnimation = new QPropertyAnimation(logoEffect, "opacity", this);
    logoAnimation->setDuration(200);
    // QLabel has no signals for hovering or plain clicks, so its events go through the window's
    // eventFilter.
    logoLabel->installEventFilter(this);
    videoWidget->addTopOverlay(logoLabel);
}

void MainWindow::showAndRaiseLogo() {
    logoLabel->show();
    logoLabel->raise();
}

// The captions are set before exec, which blocks in a nested event loop: timers and link signals
// still reach the window while the box is open, so its state may have changed when the answer
// returns.
int MainWindow::runBox(QMessageBox& box) {
    box.setWindowModality(Qt::ApplicationModal);
    ruButtons(box);
    return box.exec();
}

// The buttons and the answer travel as int because the header only forward-declares QMessageBox.
int MainWindow::question(const QString& caption, const QString& text, int buttons) {
    QMessageBox box(QMessageBox::Question, caption, text, static_cast<QMessageBox::StandardButtons>(buttons));
    return runBox(box);
}

void MainWindow::updateTitleText() {
    QString title = QStringLiteral("Tarvex.Velto");
    OrvixLink* link = OrvixLink::instance();
    const quint64 active = link->activePeer();
    if (active != 0) {
        const QString name = link->deviceName(active);
        if (!name.isEmpty()) title += QStringLiteral(" - ") + name;
    } else if (!directHost.isEmpty() && directHost != QLatin1String("127.0.0.1")) {
        title += QStringLiteral(" - ") + directHost;
    }
    setWindowTitle(title);
}

// The flag is kept because the joystick handlers read it later. The logo stays visible either way,
// and showing the panels does not bring the HUD back here.
void MainWindow::setPanelsVisible(bool v) {
    panelsVisible = v;
    if (statusBar) statusBar->setVisible(v);
    showAndRaiseLogo();
    if (!v) hideHud();
    sticksOverlay->setVisible(panelsVisible);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    ownIdLabel->adjustSize();
    // Measured from the bottom edge, so it has to be redone at each resize: a video 768 high and a
    // label 18 high give y = 740.
    ownIdLabel->move(12, videoWidget->height() - ownIdLabel->height() - 10);
}

void MainWindow::onJoystickConnected(QString name) {
    joystickPresent = true;
    if (statusBar) statusBar->setJoystickConnected(true);
    sticksOverlay->setVisible(panelsVisible);
    // The text must begin with "connected", exactly so, or the log would record JoyDisconnected.
    // The record holds only the event code, so the name is not written.
    TelemetryLog::event(QStringLiteral("JOY"), QStringLiteral("connected: ") + name);
}

void MainWindow::onJoystickDisconnected() {
    joystickPresent = false;
    if (statusBar) statusBar->setJoystickConnected(false);
    sticksOverlay->setVisible(panelsVisible);
    TelemetryLog::event(QStringLiteral("JOY"), QStringLiteral("disconnected"));
}

void MainWindow::onRecordingChanged(bool active) {
    if (statusBar) statusBar->setRecording(active);
}

// Without a status bar there is nothing to update.
void MainWindow::onStreamActiveChanged(bool active) {
    if (!statusBar) return;
    statusBar->setStreamActive(active);
    // Replaces the last measured rate, which would otherwise stay on the bar after the stream has
    // stopped.
    if (!active) statusBar->setFpsValue(-1);
}

// Without a joystick, or before its first data, no record is written, so the log shows a gap
// instead of made-up channel values.
void MainWindow::logTelemetry() {
    if (joystick->isConnected() && joystick->hasData()) TelemetryLog::channels(joystick->getState());
}
