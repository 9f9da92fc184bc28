// The key step at start and the board session: picking a board, the
// session start, the disconnect and close paths, and the end of a session
// whose link is restarted with a new key.
//
// Every path that leaves an overlay board tells it so with "FREE" (the
// disconnect, the close, a stop signal, a switch to another board, a direct
// session, a key change, and the process ending without the close path, Qt's
// exit on a lost display too): a board left taken by a station that has gone
// stays unavailable to the others.
#include <QCloseEvent>
#include <QCoreApplication>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>

#include "station/input/crossfire_client.h"
#include "station/base/local_ports.h"
#include "station/base/log_categories.h"
#include "station/link/orvix_link.h"
#include "station/telemetry/telem_log.h"
#include "station/video/video_widget.h"
#include "station/ui/activation_dialog.h"
#include "station/ui/main_window.h"
#include "station/ui/menu_overlay.h"
#include "station/ui/overlay_buttons.h"
#include "station/ui/status_bar.h"
#include "station/ui/sticks_overlay.h"
#include "station/ui/tiles_overlay.h"

namespace {

// What an empty session host stands for: the address a board takes on its
// own access point.
const QString kDefaultBoardAddress = QStringLiteral("192.168.4.1");
constexpr int kNoVideoTextMs = 5000;

}  // namespace

void MainWindow::showDeviceIdDialog() {
    OrvixLink* link = OrvixLink::instance();
    if (!link->isRunning()) {
        QString key = OrvixLink::loadKey();
        if (!key.isEmpty() && !OrvixLink::keyIsValid(key)) key.clear();
        if (key.isEmpty()) {
            ActivationDialog dialog(this);
            if (dialog.exec() != QDialog::Accepted) return;
            key = dialog.keyEdit->text().trimmed();
            if (!OrvixLink::keyIsValid(key)) {
                QMessageBox box(QMessageBox::Warning, QStringLiteral("Подключение"),
                                QStringLiteral("Неверный ключ подключения"), QMessageBox::Ok, this);
                runBox(box);
                return;
            }
            QString saveError;
            if (!OrvixLink::saveKey(key, &saveError)) {
                // The network is still joined with it for this run.
                QMessageBox box(QMessageBox::Warning, QStringLiteral("Подключение"),
                                QStringLiteral("Ключ подключения не сохранён — при следующем запуске его "
                                               "придётся ввести снова.\n%1")
                                    .arg(saveError),
                                QMessageBox::Ok, this);
                runBox(box);
            }
        }
        QString error;
        if (!link->start(key, error)) {
            qWarning().noquote() << "ORVIX:" << error;
            QMessageBox box(QMessageBox::Warning, QStringLiteral("Подключение"),
                            QStringLiteral("Не удалось подключиться: %1").arg(error), QMessageBox::Ok, this);
            runBox(box);
            return;
        }
    }
    ownIdLabel->setText(link->ownMacText());
    ownIdLabel->adjustSize();
    ownIdLabel->move(12, videoWidget->height() - ownIdLabel->height() - 10);
    tiles->toggle();
    showAndRaiseLogo();
}

void MainWindow::connectToDevice(quint64 mac) {
    if (mac == 0) return;
    OrvixLink* link = OrvixLink::instance();
    if (linkUp) {
        if (mac == link->activePeer()) {
            tiles->forceHide();
            return;
        }
        if (question(QStringLiteral("Подключение"),
                     QStringLiteral("Уже установлено подключение к устройству. Подключиться к другому?"),
                     QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
            return;
        releaseBoard();
        stopSession();
    } else if (heldBoard != mac) {
        releaseBoard();
    }
    link->setActivePeer(mac);
    updateTitleText();
    tiles->forceHide();
    initializeApplication(QStringLiteral("127.0.0.1"));
    videoWidget->setNoLinkText(QStringLiteral("Подключаемся…"));
    QTimer::singleShot(kNoVideoTextMs, this, [this] { videoWidget->setNoLinkText(QStringLiteral("НЕТ ВИДЕО")); });
}

void MainWindow::initializeApplication(const QString& host) {
    const QString h = host.isEmpty() ? kDefaultBoardAddress : host;
    OrvixLink* link = OrvixLink::instance();

    if (statusBar) {
        statusBar->hide();
        statusBar->deleteLater();
        statusBar = nullptr;
    }
    if (menu) {
        menu->hide();
        menu->deleteLater();
        menu = nullptr;
    }
    if (crossfire) {
        crossfire->deleteLater();
        crossfire = nullptr;
    }

    crossfire = new CrossfireClient(h, localPorts().bridge, joystick, this);
    // The bridge serves the client's socket only while it is open.
    connect(crossfire, &CrossfireClient::socketOpened, link, &OrvixLink::addBridgeClient);
    connect(crossfire, &CrossfireClient::socketClosing, link, &OrvixLink::removeBridgeClient);
    // Video only from the link's forward in an overlay session, only from
    // the board's address in a direct one.
    if (link->activePeer() != 0) {
        // Without a forward (its socket could not be bound) nothing is taken.
        const quint16 forward = link->videoForwardPort();
        videoWidget->setVideoSender(forward ? QHostAddress(QHostAddress::LocalHost) : QHostAddress(), forward);
    } else {
        videoWidget->setVideoSender(QHostAddress(h), 0);
    }
    videoWidget->start();
    statusBar = new StatusBar;
    menu = new MenuOverlay(false);
    menu->setSshPort(link->sshPort());
    statusBar->setDetectionVisible(false);
    if (!networkStatusWired) {
        connect(link, &OrvixLink::networkStatusChanged, this, [this](bool connected, const QString&) {
            if (statusBar) statusBar->setNetworkState(connected);
        });
        networkStatusWired = true;
    }
    statusBar->setNetworkState(link->isConnected());
    disconnectButton->show();
    ownIdLabel->setText(link->ownMacText());
    ownIdLabel->adjustSize();
    statusBar->setJoystickConnected(joystickPresent);
    statusBar->setStreamActive(videoWidget->isStreamActive());
    videoWidget->addBottomOverlay(statusBar);
    videoWidget->addCenterOverlay(menu);
    sticksOverlay->setVisible(panelsVisible);
    setPanelsVisible(true);
    resetHud();

    sessionTagsSettled = false;
    link->sendControl(QByteArrayLiteral("GETS"));
    TelemetryLog::event(QStringLiteral("CONN"), h);
    installCrossfireHandlers();
    crossfire->start();
    pingTimer.start(kPingIntervalMs);
    // Every session keeps the system up again: the stop of an earlier one
    // gave the state up.
    preventSleep();
    link->sendControl(QByteArrayLiteral("TAKE"));
    heldBoard = link->activePeer();
}

void MainWindow::confirmSessionTags() {
    if (sessionTagsSettled) return;
    sessionTagsSettled = true;
    if (heldBoard == 0) return;
    qCInfo(lcMain) << "the board has not answered GETS by its first ping reply: GETS and TAKE again";
    OrvixLink* link = OrvixLink::instance();
    link->sendControl(QByteArrayLiteral("GETS"));
    link->sendControl(QByteArrayLiteral("TAKE"));
}

void MainWindow::noteSessionAnswer(quint64 fromMac, const QByteArray& raw) {
    if (fromMac == heldBoard && raw.startsWith("SETS")) sessionTagsSettled = true;
}

void MainWindow::installCrossfireHandlers() {
    crossfire->joystickConnectedHandler = [this](const QString& name) { onJoystickConnected(name); };
    crossfire->joystickLostHandler = [this] { onJoystickDisconnected(); };
    crossfire->pingReplyHandler = [this](const QByteArray& datagram) { handlePingResponse(datagram); };
    crossfire->detectionsHandler = [this](const QList<Detection>& boxes) { videoWidget->setDetections(boxes); };
    crossfire->detectionStateHandler = [this](const QString& state) {
        if (statusBar) statusBar->setDetectionState(state);
        if (state == QLatin1String("0") || state == QLatin1String("x")) videoWidget->setDetections({});
    };
    crossfire->mavlinkHandler = [this](const QByteArray& frames) { onMavTelemetry(frames); };
}

void MainWindow::stopSession() {
    stopRecordingIfAny();
    allowSleep();
    pingTimer.stop();
    pingTimeoutTimer.stop();
    videoWidget->stop();
    if (crossfire) crossfire->stop();
    linkUp = false;
}

bool MainWindow::releaseBoard() {
    const quint64 board = heldBoard;
    heldBoard = 0;
    OrvixLink* link = OrvixLink::instance();
    if (board == 0 || link->activePeer() != board) return false;
    link->sendControl(QByteArrayLiteral("FREE"));
    return true;
}

void MainWindow::disconnectFromDevice() {
    if (question(QStringLiteral("Отключение"), QStringLiteral("Отключиться от устройства?"),
                 QMessageBox::Yes | QMessageBox::Cancel) != QMessageBox::Yes)
        return;
    OrvixLink* link = OrvixLink::instance();
    link->sendControl(QByteArrayLiteral("FREE"));
    heldBoard = 0;
    stopSession();
    if (statusBar) statusBar->resetDefaults();
    disconnectButton->hide();
    if (menu) menu->forceHide();
    setPanelsVisible(false);
    directHost.clear();
    link->setActivePeer(0);
    updateTitleText();
    TelemetryLog::event(QStringLiteral("LINK"), QStringLiteral("disconnected by user"));
    tiles->ensureVisible();
    showAndRaiseLogo();
}

void MainWindow::onLinkStopping() {
    // A direct session does not go through the link and goes on.
    if (OrvixLink::instance()->activePeer() == 0) return;
    releaseBoard();
    stopSession();
    if (statusBar) statusBar->resetDefaults();
    disconnectButton->hide();
    if (menu) menu->forceHide();
    setPanelsVisible(false);
    OrvixLink::instance()->setActivePeer(0);
    updateTitleText();
    TelemetryLog::event(QStringLiteral("LINK"), QStringLiteral("key changed"));
    tiles->ensureVisible();
    showAndRaiseLogo();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (linkUp && question(QStringLiteral("Выход"), QStringLiteral("Вы уверены, что хотите закрыть программу?"),
                           QMessageBox::Yes | QMessageBox::Cancel) != QMessageBox::Yes) {
        event->ignore();
        return;
    }
    leaveForExit();
    QMainWindow::closeEvent(event);
    QCoreApplication::quit();
}

void MainWindow::closeWithoutQuestion() {
    leaveForExit();
    // Unlike quit, exit ends every running loop at once (a box's too) and
    // asks no window whether it may close.
    QCoreApplication::exit(0);
}

void MainWindow::leaveForExit() {
    OrvixLink::instance()->sendControl(QByteArrayLiteral("FREE"));
    heldBoard = 0;
    stopSession();
    QCoreApplication::processEvents();
}

void MainWindow::endAtProcessExit() {
    releaseBoard();
    if (crossfire) crossfire->stop();
    videoWidget->stopAtExit();
}
