// The operator's commands: the keys, the direct session by LAN address and
// its reconnect key, the settings request, the update answers, the logo,
// and the small members the keys and the start-up use.
#include <QCoreApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPropertyAnimation>
#include <QScreen>
#include <QUrl>

#include "overlay/protocol/deployment.h"
#include "station/base/app_dir.h"
#include "station/input/crossfire_client.h"
#include "station/video/detector.h"
#include "station/base/log_categories.h"
#include "station/link/orvix_link.h"
#include "station/video/video_widget.h"
#include "station/update/app_version.h"
#include "station/ui/direct_connect_dialog.h"
#include "station/ui/keep_awake.h"
#include "station/ui/main_window.h"
#include "station/ui/menu_overlay.h"
#include "station/ui/settings_dialog.h"
#include "station/ui/status_bar.h"
#include "station/ui/sticks_overlay.h"
#include "station/ui/tiles_overlay.h"
#include "station/update/update_manager.h"

namespace {

// Milliseconds between ticks of detectionTimer while detection is on: five a second.
constexpr int kDetectionIntervalMs = 200;

// Half of the spare width and height goes on each side: a 400x200 widget on a 1920x1040 area at
// (0, 0) lands at (760, 420). The area's own origin is added because a panel at the left or top
// shifts it. The size is read as it is now, so it must be set before the call; without a primary
// screen the widget stays put.
void centreOnPrimaryScreen(QWidget& w) {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect a = screen->availableGeometry();
        w.move(a.x() + (a.width() - w.width()) / 2, a.y() + (a.height() - w.height()) / 2);
    }
}

}  // namespace

// Handled keys also go on to the raise of the status bar and to the base class, as no case returns
// early.
void MainWindow::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Escape:
        // Goes through closeEvent(), which asks first while the link is up and may refuse.
        close();
        break;
    case Qt::Key_N:
        if (menu) menu->forceHide();
        showDeviceDialog();
        break;
    case Qt::Key_G:
        reconnect();
        break;
    case Qt::Key_U:
        updateManager->checkForUpdates();
        break;
    case Qt::Key_F:
        toggleFullScreen();
        break;
    case Qt::Key_V:
        // Without a link the tiles stay, since a board is still to be picked there.
        if (linkUp) tiles->forceHide();
        if (menu) menu->toggle();
        break;
    case Qt::Key_R:
        // A recording starts only on arriving video, but stops whatever the
        // stream does: a gap in the video must not keep it running.
        if (videoWidget->isRecording() || videoWidget->isStreamActive())
            videoWidget->toggleRecording(recordsFolder());
        break;
    default:
        break;
    }
    // The key may have shown or raised another overlay, so the bar is put back on top.
    if (statusBar) statusBar->raise();
    QMainWindow::keyPressEvent(event);
}

void MainWindow::showDeviceDialog() {
    // With a link the key both opens and closes the tiles; without one it can only open them.
    if (linkUp)
        tiles->toggle();
    else
        tiles->ensureVisible();
    showAndRaiseLogo();
}

// wasMaximized and normalGeometry carry the window's earlier look from entering full screen to
// leaving it.
void MainWindow::toggleFullScreen() {
    if (isFullScreen()) {
        // Only the full-screen bit is cleared; the other state bits stay as they are.
        Qt::WindowStates state = windowState() & ~Qt::WindowFullScreen;
        if (wasMaximized) state |= Qt::WindowMaximized;
        setWindowState(state);
        // A maximized window had its maximized rectangle saved, so that one is not applied as a
        // normal size.
        if (!wasMaximized) setGeometry(normalGeometry);
        return;
    }
    // Both values are read before the state changes; afterwards geometry() could already give the
    // full-screen rectangle. normalGeometry is the window's own field here, not QWidget's function
    // of that name.
    wasMaximized = isMaximized();
    normalGeometry = geometry();
    setWindowState(windowState() | Qt::WindowFullScreen);
}

QString MainWindow::recordsFolder() const { return applicationDir() + QStringLiteral("/records"); }

// toggleRecording() would start a recording if none ran, hence the check. stopSession() calls this
// before it stops the video.
void MainWindow::stopRecordingIfAny() {
    if (videoWidget->isRecording()) videoWidget->toggleRecording(recordsFolder());
}

// directHost is set by startDirectConnection() and emptied by disconnectFromDevice(), so after a
// confirmed disconnect this does nothing.
void MainWindow::reconnect() {
    if (directHost.isEmpty()) return;
    // The old client is stopped while crossfire still points to it; initializeApplication() then
    // replaces it together with the status bar and the menu.
    stopSession();
    if (statusBar) statusBar->resetDefaults();
    if (menu) menu->forceHide();
    initializeApplication(directHost);
}

void MainWindow::startDirectConnection() {
    DirectConnectDialog dialog(this);
    centreOnPrimaryScreen(dialog);
    // Cancelling leaves directHost and a running session untouched.
    if (dialog.exec() != QDialog::Accepted) {
        tiles->ensureVisible();
        showAndRaiseLogo();
        return;
    }
    directHost = dialog.ipAddress;
    // initializeApplication() would turn an empty host into its default board address; stopping
    // here keeps that from happening, and the running session goes on.
    if (directHost.isEmpty()) return;
    // The overlay board is left first: a direct session is with another
    // board, and a running session ends before the new one starts.
    releaseBoard();
    // The ping timer marks a running session better than linkUp, which is false while a board is
    // silent.
    if (pingTimer.isActive()) stopSession();
    // Must follow releaseBoard(), which sends FREE only while the held board is still the active
    // peer, and precede initializeApplication(), which accepts video straight from the board's
    // address only when the peer is 0.
    OrvixLink::instance()->setActivePeer(0);
    updateTitleText();
    initializeApplication(directHost);
}

void MainWindow::onSettingsRequested(quint64 mac) {
    if (linkUp && mac != OrvixLink::instance()->activePeer()) {
        QMessageBox::information(this, QStringLiteral("Настройки борта"),
                                 QStringLiteral("Отключитесь от текущего устройства, чтобы изменить настройки другого."));
        return;
    }
    // exec() runs its own event loop, so telemetry and replies still arrive; while this flag is
    // set onMavProbe() ignores SETS replies and the HUD is not switched by them.
    settingsOpen = true;
    SettingsDialog dialog(mac, this);
    dialog.exec();
    settingsOpen = false;
}

// Call once: each further call would add a second set of connections and show every box twice.
void MainWindow::connectUpdateManager() {
    connect(updateManager, &UpdateManager::updateAvailable, this,
            [this](const QString& newVersion, const QString& downloadUrl) {
                // Both versions go in through one arg() call, so a percent sign in the first
                // cannot be taken for a place marker.
                QMessageBox box(QMessageBox::Information, QStringLiteral("Доступно обновление"),
                                QStringLiteral("Доступна новая версия: %1\nТекущая версия: %2\n\nСкачать обновление?")
                                    .arg(newVersion, appVersion()),
                                QMessageBox::Yes | QMessageBox::No);
                if (runBox(box) == QMessageBox::Yes) updateManager->downloadZip(downloadUrl);
            });
    // The slots below capture this by value, because the local is gone by the time a signal comes.
    const auto notice = [this](QMessageBox::Icon icon, const QString& caption, const QString& text) {
        QMessageBox box(icon, caption, text, QMessageBox::Ok);
        runBox(box);
    };
    connect(updateManager, &UpdateManager::noUpdateAvailable, this, [notice](const QString& currentVersion) {
        notice(QMessageBox::Information, QStringLiteral("Проверка обновлений"),
               QStringLiteral("У вас последняя версия: %1").arg(currentVersion));
    });
    connect(updateManager, &UpdateManager::checkError, this, [notice](const QString& error) {
        notice(QMessageBox::Warning, QStringLiteral("Ошибка проверки обновлений"),
               QStringLiteral("Не удалось проверить обновления:\n%1").arg(error));
    });
    // Only informs the operator; the signal's argument is not used.
    connect(updateManager, &UpdateManager::downloadFinished, this, [notice](const QString&) {
        notice(QMessageBox::Information, QStringLiteral("Обновление скачано"),
               QStringLiteral("Обновление успешно скачено.\nПрограмма будет перезапущена для установки."));
    });
    connect(updateManager, &UpdateManager::downloadError, this, [notice](const QString& error) {
        notice(QMessageBox::Warning, QStringLiteral("Ошибка скачивания"),
               QStringLiteral("Не удалось скачать обновление:\n%1").arg(error));
    });
    connect(updateManager, &UpdateManager::installError, this, [notice](const QString& error) {
        notice(QMessageBox::Warning, QStringLiteral("Ошибка установки"),
               QStringLiteral("Не удалось установить обновление:\n%1").arg(error));
    });
}

// Returning true keeps the event from the label itself; everything else takes the base class's
// way.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == logoLabel) {
        switch (event->type()) {
        case QEvent::Enter:
            animateLogo(1.0);
            return true;
        case QEvent::Leave:
            animateLogo(0.25);
            return true;
        case QEvent::MouseButtonPress:
            // The address is passed with its length, so no terminating zero is needed.
            QDesktopServices::openUrl(QUrl(QString::fromLatin1(orvix::deploy::kMakerSite.data(),
                                                               static_cast<qsizetype>(orvix::deploy::kMakerSite.size()))));
            return true;
        default:
            break;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// Starts from the opacity shown now, so a change of direction does not jump: a pointer leaving at
// 0.6 fades from 0.6 to 0.25.
void MainWindow::animateLogo(double opacity) {
    logoAnimation->stop();
    logoAnimation->setStartValue(logoEffect->opacity());
    logoAnimation->setEndValue(opacity);
    logoAnimation->start();
}

void MainWindow::checkUpdate() { updateManager->checkForUpdates(); }

// The ping timer runs even without a client; sendPingRequest() then returns at once.
void MainWindow::startTasks() {
    if (crossfire) crossfire->start();
    pingTimer.start(kPingIntervalMs);
}

void MainWindow::keepLogoVisible() { showAndRaiseLogo(); }

void MainWindow::updateSticksVisibility() { sticksOverlay->setVisible(panelsVisible); }

// initializeApplication() calls this for each session, and stopSession() takes it back through
// allowSleep().
void MainWindow::preventSleep() { KeepAwake::instance().request(AwakeState::System); }

void MainWindow::allowSleep() { KeepAwake::instance().request(AwakeState::None); }

// Narrower than stopSession(): linkUp is left as it is, and no FREE is sent from here.
void MainWindow::cleanBeforeExit() {
    allowSleep();
    pingTimer.stop();
    pingTimeoutTimer.stop();
    videoWidget->stop();
    if (crossfire) crossfire->stop();
}

void MainWindow::toggleDetection() {
    // The station never makes a detector of its own; the board detects.
    if (!detector) return;
    // The models are loaded on first use; if that fails detectionOn keeps its value, and the next
    // call tries again.
    if (!detector->isLoaded() && !detector->load(applicationDir() + QStringLiteral("/models"))) return;
    detectionOn = !detectionOn;
    detector->setEnabled(detectionOn);
    if (detectionOn) {
        detectionTimer.start(kDetectionIntervalMs);
    } else {
        detectionTimer.stop();
        // Without this the last boxes would stay on the picture, as no further tick replaces them.
        videoWidget->setDetections({});
    }
    qCInfo(lcMain).noquote() << "Машинное зрение:" << (detectionOn ? "включено" : "выключено");
}
