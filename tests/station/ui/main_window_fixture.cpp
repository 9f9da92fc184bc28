/*
 * Runs a real main window against an in-process coordinator and boards, and reads back what the
 * boards received. SetUp starts the coordinator and the modal driver but opens no window, so a
 * test first adds boards, stores the key and queues its dialog answers, then calls openWindow.
 * From there a session goes through the tiles: the wait for a tile leads to the click, and the
 * click to the ping that brings the link up. TearDown takes this apart from the window down to the
 * link fixture.
 */
#include "tests/station/ui/main_window_fixture.h"

#include <QDir>
#include <QFrame>

#include <gst/gst.h>

#include <cstdlib>

#include "overlay/protocol/ids.h"
#include "station/link/orvix_link.h"
#include "station/ui/tiles_overlay.h"
#include "tests/station/input/fake_hidapi/fake_hidapi.h"
#include "tests/station/ui/tiles_view.h"

namespace tarvex::test {

using namespace std::chrono_literals;

std::vector<std::string> SessionBoard::sessionTags() const {
    std::vector<std::string> out;
    for (const auto& m : board->control->received()) {
        // Only the first four characters are compared, so a tag followed by a payload counts too.
        const std::string text = m.text().substr(0, 4);
        if (text == "GETS" || text == "TAKE" || text == "FREE") out.push_back(text);
    }
    return out;
}

// A ping request is recognised by its length of 12 bytes alone. Its number is little-endian in
// bytes 8 to 11: 1, 1, 0, 0 gives 1 + 256 = 257.
std::vector<quint32> SessionBoard::pingSequence() const {
    std::vector<quint32> out;
    for (const auto& m : board->control->received())
        if (m.bytes.size() == 12)
            out.push_back(m.bytes[8] | (m.bytes[9] << 8) | (m.bytes[10] << 16) | (quint32(m.bytes[11]) << 24));
    return out;
}

orvix::test::StationBoardSettings lightSessionSettings() { return orvix::test::lightStationBoardSettings(); }

void MainWindowFixture::SetUpTestSuite() { gst_init(nullptr, nullptr); }

void MainWindowFixture::SetUp() {
    LinkFixture::SetUp();
    // The legacy key setting lives in the configuration folder.
    setenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8().constData(), 1);
    // The window's video widget holds the video port itself, and tells the
    // link.
    videoSink.close();
    link.setVideoReceiver(0);
    fakehid::reset();
    startCoordinator();
    modals = std::make_unique<ModalDriver>();
}

void MainWindowFixture::TearDown() {
    // The window goes while the boards still run, since its end may still release a held board.
    window.reset();
    modals.reset();
    // The boards first, so that nothing reaches their services as they go.
    for (auto& b : boards) b->board->stop();
    sessionBoards.clear();
    LinkFixture::TearDown();
}

SessionBoard& MainWindowFixture::addSessionBoard(const std::string& serial, const std::string& name,
                                                 orvix::test::StationBoardSettings settings) {
    auto s = std::make_unique<SessionBoard>();
    s->board = &addBoard(serial, name);
    s->services = std::make_unique<orvix::test::StationBoard>(*s->board->board, *s->board->control, settings);
    s->id = s->board->id;
    s->name = name;
    // The vector holds pointers, so references returned earlier stay valid as more boards are
    // added.
    sessionBoards.push_back(std::move(s));
    return *sessionBoards.back();
}

void MainWindowFixture::storeKey() {
    QString error;
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_TRUE(OrvixLink::saveKey(QString::fromStdString(coordinator->networkKey()), &error))
        << error.toStdString();
}

MainWindow& MainWindowFixture::openWindow() {
    // The new window is built before the old one is destroyed, so a test opening several resets
    // the pointer in between.
    window = std::make_unique<MainWindow>();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get(), kWaitMs));
    return *window;
}

QFrame* MainWindowFixture::waitForTile(quint64 mac) {
    TilesOverlay* panel = Win::tiles(*window);
    const QString macText = QString::fromStdString(orvix::formatMac(mac));
    QFrame* target = nullptr;
    const bool listed = waitUntil([&] {
        target = nullptr;
        if (!panel->isVisible()) return false;
        // A tile is matched by its last line, the MAC text, so boards with equal names stay
        // distinct.
        for (const auto& tile : tiles_test::tiles(*panel))
            if (tile.line(tile.lineCount() - 1)->text() == macText) target = tile.frame;
        return target != nullptr;
    });
    return listed ? target : nullptr;
}

bool MainWindowFixture::clickTile(quint64 mac) {
    QFrame* target = waitForTile(mac);
    if (target == nullptr) return false;
    QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
    return true;
}

bool MainWindowFixture::startSession(const SessionBoard& board) {
    // A board that leaves pings unanswered makes this return false after the wait; clickTile alone
    // suits such a test.
    if (!clickTile(board.id)) return false;
    return waitUntil([&] { return Win::linkUp(*window); });
}

QImage MainWindowFixture::screenshot(const QString& name) {
    const QImage picture = window->grab().toImage();
    const QString dir = qEnvironmentVariable("TARVEX_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        QDir().mkpath(dir);
        picture.save(dir + "/" + name + ".png");
    }
    return picture;
}

}  // namespace tarvex::test
