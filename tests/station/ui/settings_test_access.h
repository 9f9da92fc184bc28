// The tests' reach into the board settings dialog: its widgets, timers and
// state, by the names the dialog gives them.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QUdpSocket>

#include "station/ui/settings_dialog.h"

// Static forwarders open the dialog's widgets, timers and state to the tests, which pass in the
// dialog they are driving. Widgets come back as the dialog's own pointers and timers as
// references, so they last no longer than the dialog and must not be deleted. Most entries only
// read, but the last few call the dialog's own steps directly, so a test can hand it a document
// without a board on the network. A member renamed in the dialog has to be renamed here too.
struct SettingsDialogTestAccess {
    using D = SettingsDialog;
    static QComboBox* protocolBox(D& d) { return d.protocolBox; }
    static QLabel* modeLabel(D& d) { return d.modeLabel; }
    static QComboBox* modeBox(D& d) { return d.modeBox; }
    static QComboBox* serialBox(D& d) { return d.serialBox; }
    static QComboBox* baudBox(D& d) { return d.baudBox; }
    static QComboBox* packetRateBox(D& d) { return d.packetRateBox; }
    static QComboBox* cameraBox(D& d) { return d.cameraBox; }
    static QPushButton* rescanButton(D& d) { return d.rescanButton; }
    static QComboBox* formatBox(D& d) { return d.formatBox; }
    static QComboBox* resolutionBox(D& d) { return d.resolutionBox; }
    static QComboBox* fpsBox(D& d) { return d.fpsBox; }
    static QComboBox* bitrateBox(D& d) { return d.bitrateBox; }
    static QCheckBox* wifiApBox(D& d) { return d.wifiApBox; }
    static QCheckBox* failsafeBox(D& d) { return d.failsafeBox; }
    static QLineEdit* failsafeTimeoutEdit(D& d) { return d.failsafeTimeoutEdit; }
    static QCheckBox* joystickFailsafeBox(D& d) { return d.joystickFailsafeBox; }
    static QLineEdit* joystickTimeoutEdit(D& d) { return d.joystickTimeoutEdit; }
    static QPushButton* checkUpdateButton(D& d) { return d.checkUpdateButton; }
    static QPushButton* updateButton(D& d) { return d.updateButton; }
    static QPushButton* rebootButton(D& d) { return d.rebootButton; }
    static QPushButton* saveButton(D& d) { return d.saveButton; }
    static QScrollArea* contentScroll(D& d) { return d.contentScroll; }
    static QLabel* boardVersionLabel(D& d) { return d.boardVersionLabel; }
    static QLabel* availableVersionLabel(D& d) { return d.availableVersionLabel; }
    // busy() reads this widget's isVisible(), which Qt reports as false for a child whose window
    // is not shown, so a test that waits on it has to show the dialog first.
    static QWidget* overlay(D& d) { return d.overlay; }
    static QWidget* loaderCard(D& d) { return d.loaderCard; }
    static QLabel* loaderLabel(D& d) { return d.loaderLabel; }
    static QProgressBar* progressBar(D& d) { return d.progressBar; }
    static QTimer& saveTimer(D& d) { return d.saveTimer; }
    static QTimer& fetchTimer(D& d) { return d.fetchTimer; }
    static QTimer& rescanTimer(D& d) { return d.rescanTimer; }
    static QTimer& rebootTimer(D& d) { return d.rebootTimer; }
    static QTimer& pollTimer(D& d) { return d.pollTimer; }
    // Gives 0 while the socket is not bound, as Qt does for any unbound socket.
    static quint16 port(D& d) { return d.socket.localPort(); }
    static bool updating(D& d) { return d.updating; }
    static int missedPolls(D& d) { return d.missedPolls; }
    // A reference to the live member: to compare the version before and after a step, copy the
    // string first.
    static const QString& targetVersion(D& d) { return d.targetVersion; }
    static const QString& boardVersion(D& d) { return d.boardVersion; }
    static bool wifiApWasOn(D& d) { return d.wifiApWasOn; }
    // The loader overlay is up (the dialog is waiting for the board).
    static bool busy(D& d) { return d.overlay->isVisible(); }
    // What the dialog would send on Save.
    static QJsonObject currentSettings(D& d) { return d.currentSettings(); }
    static void applyOptions(D& d, const QJsonObject& o) { d.applyOptions(o); }
    static void applySettings(D& d, const QJsonObject& s) { d.applySettings(s); }
    static void startBoardUpdate(D& d) { d.startBoardUpdate(); }
    static void stopBoardUpdate(D& d) { d.stopBoardUpdate(); }
    // Changes just the stored number of milliseconds and touches no timer.
    static void setManifestDeadline(D& d, int ms) { d.manifestDeadlineMs = ms; }
};
