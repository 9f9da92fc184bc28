// The main window in-process against the test coordinator and test boards
// that serve a station session (pings, real H.264 video, MAVLink of a
// vehicle flying a slow circle), with the link's private state directory,
// program folder and ports of the link fixture, the joystick over the
// scripted hidapi, and the window's modal boxes answered by a driver.
#pragma once

#include <QFrame>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "station/ui/main_window.h"
#include "tests/peers/station_board/station_board.h"
#include "tests/station/link/link_fixture.h"
#include "tests/station/base/qt_printers.h"
#include "tests/station/ui/main_window_test_access.h"
#include "tests/station/ui/modal_driver.h"

namespace tarvex::test {

using Win = MainWindowTestAccess;

// A board of the network with the services of a station session.
struct SessionBoard {
    LinkBoard* board = nullptr;
    std::unique_ptr<orvix::test::StationBoard> services;
    quint64 id = 0;
    std::string name;
    // How many control messages with this tag it received.
    std::size_t count(const std::string& tag) const { return board->control->receivedWithTag(tag).size(); }
    // The session tags ("GETS", "TAKE", "FREE") it received, in order.
    std::vector<std::string> sessionTags() const;
    // The sequence numbers of the ping requests it received, in order.
    std::vector<quint32> pingSequence() const;
    bool takenBy(quint64 station) const { return board->control->takenBy() == station; }
};

// Small video, so that several cases can run at once on a loaded machine.
orvix::test::StationBoardSettings lightSessionSettings();

class MainWindowFixture : public LinkFixture {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    SessionBoard& addSessionBoard(const std::string& serial, const std::string& name,
                                  orvix::test::StationBoardSettings settings = lightSessionSettings());
    // Stores the coordinator's key as the station's network key.
    void storeKey();
    // Builds the window (its key step runs inside) and waits for it to show.
    MainWindow& openWindow();
    // Waits until the tiles show the board; its tile, or null if it never came.
    QFrame* waitForTile(quint64 mac);
    // Waits until the tiles show the board, then clicks its tile.
    bool clickTile(quint64 mac);
    // A session with the board whose ping has brought the link up.
    bool startSession(const SessionBoard& board);
    // The window's picture, also saved as NAME.png in TARVEX_SCREENSHOT_DIR
    // when that is set.
    QImage screenshot(const QString& name);

    std::vector<std::unique_ptr<SessionBoard>> sessionBoards;
    std::unique_ptr<ModalDriver> modals;
    std::unique_ptr<MainWindow> window;
};

}  // namespace tarvex::test
