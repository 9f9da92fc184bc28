// The tests' reach into the main window: its session state, its overlays
// and its timers.
#pragma once

#include <QLabel>
#include <QTimer>

#include "station/ui/main_window.h"

// Static functions that each take a MainWindow and hand out one of its members, so a test can
// inspect or drive a window it has built itself. The struct keeps no state; what a test sees is
// the window's own. Plain values come back as copies, while widgets and timers come back as the
// live objects, so acting on them changes the window. Only setLinkUp assigns a member directly.
struct MainWindowTestAccess {
    static bool linkUp(const MainWindow& w) { return w.linkUp; }
    // For the cases that feed the HUD or the ping slots without a board.
    static void setLinkUp(MainWindow& w, bool up) { w.linkUp = up; }
    static int pingSeq(const MainWindow& w) { return w.pingSeq; }
    // A reference, not a copy: it follows later changes to the window and must not outlive it.
    static const QString& directHost(const MainWindow& w) { return w.directHost; }
    static quint64 heldBoard(const MainWindow& w) { return w.heldBoard; }
    static bool hudOff(const MainWindow& w) { return w.hudOff; }
    static bool settingsOpen(const MainWindow& w) { return w.settingsOpen; }

    // A const window still yields a pointer to a mutable widget, since const covers the pointer
    // member and not its target.
    static VideoWidget* video(const MainWindow& w) { return w.videoWidget; }
    static CrossfireClient* crossfire(const MainWindow& w) { return w.crossfire; }
    static JoystickHandler* joystick(const MainWindow& w) { return w.joystick; }
    static TilesOverlay* tiles(const MainWindow& w) { return w.tiles; }
    static StatusBar* statusBar(const MainWindow& w) { return w.statusBar; }
    static MenuOverlay* menu(const MainWindow& w) { return w.menu; }
    static MavHud* hud(const MainWindow& w) { return w.mavHud; }
    static MavLevel* level(const MainWindow& w) { return w.mavLevel; }
    static MavHeading* heading(const MainWindow& w) { return w.mavHeading; }
    static SticksOverlay* sticks(const MainWindow& w) { return w.sticksOverlay; }
    static DisconnectButton* disconnectButton(const MainWindow& w) { return w.disconnectButton; }
    static QLabel* versionLabel(const MainWindow& w) { return w.versionLabel; }
    static QLabel* ownIdLabel(const MainWindow& w) { return w.ownIdLabel; }
    static QLabel* logo(const MainWindow& w) { return w.logoLabel; }
    static QGraphicsOpacityEffect* logoEffect(const MainWindow& w) { return w.logoEffect; }
    static UpdateManager* updateManager(const MainWindow& w) { return w.updateManager; }

    // The timers are direct members and QTimer can't be copied, so these need a non-const window
    // to return a reference a test can start or stop.
    static QTimer& pingTimer(MainWindow& w) { return w.pingTimer; }
    static QTimer& pingTimeoutTimer(MainWindow& w) { return w.pingTimeoutTimer; }
    static QTimer& hudHideTimer(MainWindow& w) { return w.hudHideTimer; }
};
