// The station's one window: the live video over its whole area, with the
// device tiles, the status bar, the key help, the sticks, the HUD and a few
// labels laid over it. It owns the board session: at construction it checks
// the stored network key and starts the link; a session with a board starts
// when the operator picks a tile or enters a LAN address (a fresh RC link
// client, the video, "GETS" and "TAKE", the one-second ping) and ends with
// "FREE" when the operator leaves the board.
//
// The window reaches the link only through its signals, slots and static
// key calls; everything runs on the GUI thread.
//
// One file per concern: main_window.cpp (construction, widgets, labels),
// main_window_session.cpp (key step and session paths), main_window_ping.cpp
// (ping and link supervision), main_window_hud.cpp (HUD feed),
// main_window_commands.cpp (keys, direct session, settings, updates, logo).
#pragma once

#include <QByteArray>
#include <QMainWindow>
#include <QRect>
#include <QString>
#include <QTimer>

#include "station/telemetry/mav_parser.h"

class CrossfireClient;
class Detector;
class DisconnectButton;
class JoystickHandler;
class MavHeading;
class MavHud;
class MavLevel;
class MenuOverlay;
class QGraphicsOpacityEffect;
class QLabel;
class QMessageBox;
class QPropertyAnimation;
class StatusBar;
class SticksOverlay;
class TilesOverlay;
class UpdateManager;
class VideoWidget;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // Builds the window and shows it maximized, asks for the network key
    // when none is stored, starts the link and shows the tiles.
    explicit MainWindow(QWidget* parent = nullptr);
    // Stops the video, the RC client and the timers; a board still held
    // (the process quitting without the close path, e.g. for an update)
    // is released first.
    ~MainWindow() override;

    // The process ends without the event loop running again (Qt's exit when
    // its display is gone): "FREE" to a held board, the RC client stopped,
    // a running recording finished and the video stopped, and no widget
    // touched, since Qt's own statics may be going.
    void endAtProcessExit();

public slots:
    // The tiles part of the N key.
    void showDeviceDialog();
    // A tile was picked: makes it the active board and starts a session.
    void connectToDevice(quint64 mac);
    // G: restarts a direct session with the same address.
    void reconnect();
    // The disconnect button: asks, then ends the session with "FREE".
    void disconnectFromDevice();
    // The window's close without its question (a stop signal): "FREE" to
    // the board, the session with its recording ended, and the event loops
    // left with exit code 0, also from inside a box.
    void closeWithoutQuestion();
    void checkUpdate();
    void startTasks();
    void sendPingRequest();
    void handlePingResponse(QByteArray data);
    void handlePingTimeout();
    void onJoystickConnected(QString name);
    void onJoystickDisconnected();
    void onRecordingChanged(bool active);
    void onStreamActiveChanged(bool active);
    void onMavTelemetry(QByteArray frame);
    void onMavProbe(quint64 fromMac, QByteArray raw);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    friend struct MainWindowTestAccess;

    // Construction (main_window.cpp).
    void setupUi();
    void setupLogo();
    void connectUpdateManager();
    void updateTitleText();
    void setPanelsVisible(bool v);
    void logTelemetry();
    void showAndRaiseLogo();
    // A message box of the window's kind: application-modal, Russian
    // button captions, centred on the primary screen; returns the answer.
    int runBox(QMessageBox& box);
    int question(const QString& caption, const QString& text, int buttons);

    // Key step and session paths (main_window_session.cpp).
    void showDeviceIdDialog();
    void initializeApplication(const QString& host);
    // What every session stop does: the recording, the keep-awake state,
    // the ping, the video and the RC client; linkUp cleared.
    void stopSession();
    // "FREE" to the board this station took, if it is still the link's
    // active board; true when it was sent.
    bool releaseBoard();
    // What every end of the program does before its event loop goes:
    // "FREE" to the active board and the session stopped.
    void leaveForExit();
    // The link is about to leave the network (a new key): a session with
    // one of its boards ends first.
    void onLinkStopping();
    void installCrossfireHandlers();
    // The first ping reply of a session shows the path to the board is up;
    // when the board has not answered "GETS" by then, the tags left before
    // the peer session existed and were dropped with its pending queue
    // (a board whose session with this device id outlived an earlier
    // program takes seconds to key a new one): they go once more.
    void confirmSessionTags();
    // Notes the active board's answer to "GETS".
    void noteSessionAnswer(quint64 fromMac, const QByteArray& raw);

    // Commands (main_window_commands.cpp).
    void startDirectConnection();
    void onSettingsRequested(quint64 mac);
    void stopRecordingIfAny();
    QString recordsFolder() const;
    void toggleFullScreen();
    void animateLogo(double opacity);
    void toggleDetection();
    void keepLogoVisible();
    void updateSticksVisibility();
    void preventSleep();
    void allowSleep();
    void cleanBeforeExit();

    // HUD (main_window_hud.cpp).
    void resetHud();
    void hideHud();

    VideoWidget* videoWidget = nullptr;
    CrossfireClient* crossfire = nullptr;
    JoystickHandler* joystick = nullptr;
    QString directHost;
    bool networkStatusWired = false;
    TilesOverlay* tiles = nullptr;
    StatusBar* statusBar = nullptr;
    MavHud* mavHud = nullptr;
    MavLevel* mavLevel = nullptr;
    MavHeading* mavHeading = nullptr;
    MavParser mavParser;
    QTimer hudHideTimer;
    bool hudOff = false;
    bool settingsOpen = false;
    MenuOverlay* menu = nullptr;
    UpdateManager* updateManager = nullptr;
    QLabel* logoLabel = nullptr;
    QGraphicsOpacityEffect* logoEffect = nullptr;
    QPropertyAnimation* logoAnimation = nullptr;
    SticksOverlay* sticksOverlay = nullptr;
    DisconnectButton* disconnectButton = nullptr;
    QLabel* ownIdLabel = nullptr;
    QLabel* versionLabel = nullptr;
    Detector* detector = nullptr;
    bool detectionOn = false;
    QTimer detectionTimer;
    QTimer telemetryTimer;
    bool panelsVisible = true;
    int pingSeq = 0;
    bool linkUp = false;
    bool joystickPresent = false;
    bool wasMaximized = false;
    QRect normalGeometry;
    QTimer pingTimeoutTimer;
    // The session's ping, sent once a second while a board is held.
    static constexpr int kPingIntervalMs = 1000;
    QTimer pingTimer;
    // The overlay board this station sent "TAKE" to and has not released.
    quint64 heldBoard = 0;
    // This session's tags need no second sending: the board answered
    // "GETS", or the first ping reply has come and gone.
    bool sessionTagsSettled = false;
};
