// The tile panel against the real link, the test coordinator and a test
// board: the directory asked for on showing, on every refresh tick and on
// each report that the link is up, tiles drawn from the coordinator's
// directory, a pick and a settings request for a real board, and the key
// change through the link's start and its key storage.
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <array>
#include <set>

#include "overlay/client/config.h"
#include "overlay/engine/pins.h"
#include "station/base/local_ports.h"
#include "station/ui/activation_dialog.h"
#include "tests/station/link/link_fixture.h"
#include "tests/station/ui/key_change_stage.h"
#include "tests/station/ui/modal_driver.h"
#include "tests/station/ui/tiles_test_access.h"
#include "tests/station/ui/tiles_view.h"
#include "tests/station/ui/widget_render.h"

namespace tarvex::test {
namespace {

using Panel = TilesOverlayTestAccess;

// The coordinators pinned in the station's coordinator.known, by address;
// empty when there is no such file or it does not open.
std::set<std::string> pinnedCoordinators() {
    const orvix::Config config;
    const QString path = QString::fromStdString(config.stateDirectory()) + "/coordinator.known";
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    orvix::X25519Key identity;
    std::string error;
    if (!config.loadOrCreateIdentity(identity.priv, identity.Pub, error)) return {};
    identity.valid = true;
    orvix::PinKey key{};
    orvix::Bytes plain;
    if (!orvix::pinsKeyFromIdentity(identity, key) ||
        !orvix::openCoordinatorPinsFile(key, orvix::Bytes(bytes.begin(), bytes.end()), plain))
        return {};
    std::set<std::string> out;
    for (const auto& [address, pin] : orvix::parseCoordinatorPins(plain)) out.insert(address);
    return out;
}

class TilesLink : public LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        if (HasFatalFailure()) return;
        startCoordinator();
        ASSERT_TRUE(startLink());
    }

    std::uint64_t directories() const { return coordinator->counts().directories; }

    // Waits until the panel shows this many tiles.
    bool waitForTiles(TilesOverlay& panel, std::size_t n) {
        return waitUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return tiles_test::tiles(panel).size() == n;
        });
    }

    void addEntry(quint64 mac, const char* name, bool online, quint64 busy) {
        orvix::DeviceInfo d;
        d.MAC = mac;
        d.Name = name;
        d.Platform = "rpi";
        d.Serial = std::string("sn-") + name;
        d.Online = online ? 1 : 0;
        d.BusyMAC = busy;
        coordinator->addDevice(d);
    }
};

TEST_F(TilesLink, AsksForTheDirectoryWhileShown) {
    LinkBoard& board = addBoard("tiles-refresh-board", "Ровер");
    TilesOverlay panel(nullptr);
    Panel::refreshTimer(panel).setInterval(3600 * 1000);
    const std::uint64_t atStart = directories();

    // Reports that the link is up ask only while the panel is shown.
    emit link.networkStatusChanged(true, link.ownMacText());
    panel.ensureVisible();
    ASSERT_TRUE(waitUntil([&] { return directories() == atStart + 1; }));
    ASSERT_TRUE(waitForTiles(panel, 1));
    EXPECT_EQ(tiles_test::tiles(panel)[0].title(), "Ровер");
    EXPECT_EQ(tiles_test::tiles(panel)[0].state(), "●  в сети");
    emit link.networkStatusChanged(false, link.ownMacText());
    emit link.networkStatusChanged(true, link.ownMacText());
    ASSERT_TRUE(waitUntil([&] { return directories() == atStart + 2; }));

    // Every tick of the refresh asks once.
    Panel::refreshTimer(panel).setInterval(5000);
    EXPECT_TRUE(Panel::refreshTimer(panel).isActive());
    QSignalSpy ticks(&Panel::refreshTimer(panel), &QTimer::timeout);
    Panel::refreshTimer(panel).setInterval(40);
    ASSERT_TRUE(waitUntil([&] { return ticks.count() >= 3; }));
    Panel::refreshTimer(panel).setInterval(3600 * 1000);
    const int ticked = ticks.count();
    ASSERT_TRUE(waitUntil([&] { return directories() == atStart + 2 + static_cast<std::uint64_t>(ticked); }));

    panel.forceHide();
    EXPECT_FALSE(Panel::refreshTimer(panel).isActive());
    emit link.networkStatusChanged(true, link.ownMacText());
    panel.toggle();
    ASSERT_TRUE(waitUntil([&] { return directories() == atStart + 3 + static_cast<std::uint64_t>(ticked); }));

    // A pick and a settings request name the real board.
    QSignalSpy chosen(&panel, &TilesOverlay::deviceChosen);
    QSignalSpy settings(&panel, &TilesOverlay::settingsRequested);
    const tiles_test::TileView tile = tiles_test::tiles(panel).at(0);
    QTest::mouseClick(tile.frame, Qt::LeftButton, {}, QPoint(100, 140));
    QTest::mouseClick(tile.gear(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return chosen.count() == 1 && settings.count() == 1; }));
    EXPECT_EQ(chosen[0][0].toULongLong(), board.id);
    EXPECT_EQ(settings[0][0].toULongLong(), board.id);
}

// The tile order and states as the coordinator's directory gives them,
// with the station's own id for the board it controls, and the active
// board's thicker edge.
TEST_F(TilesLink, TilesFromTheDirectory) {
    const quint64 own = link.ownMac();
    ASSERT_NE(own, 0u);
    addEntry(0x020000000101, "P", false, 0);
    addEntry(0x020000000102, "Q", true, 0x0200000009ff);
    addEntry(0x020000000103, "R", true, 0);
    addEntry(0x020000000104, "S", true, own);
    Backdrop backdrop(Qt::black, QSize(1000, 660));
    TilesOverlay panel(nullptr);
    backdrop.hold(&panel);
    panel.ensureVisible();
    ASSERT_TRUE(waitForTiles(panel, 4));
    QStringList titles, states;
    for (const auto& t : tiles_test::tiles(panel)) {
        titles.append(t.title());
        states.append(t.state());
    }
    EXPECT_EQ(titles, (QStringList{"R", "S", "Q", "P"}));
    EXPECT_EQ(states, (QStringList{"●  в сети", "●  под управлением", "●  только просмотр", "●  оффлайн"}));

    // The edge of a tile is 1.8 wide, the active board's 3.2: the second
    // pixel from the left is then as fully inked as the first.
    const auto edgeInked = [&](int index) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QFrame* frame = tiles_test::tiles(panel).at(index).frame;
        const QImage img = backdrop.picture();
        const QRgb first = img.pixel(frame->mapTo(&backdrop, QPoint(1, 79)));
        const QRgb second = img.pixel(frame->mapTo(&backdrop, QPoint(2, 79)));
        return near(second, QColor(first), 12);
    };
    EXPECT_FALSE(edgeInked(1));
    link.setActivePeer(0x020000000104);
    panel.rebuild();
    EXPECT_TRUE(edgeInked(1));
    EXPECT_FALSE(edgeInked(0));
}

// The key change: what is started, what is stored, what the operator sees.
TEST_F(TilesLink, ChangeKey) {
    using Outcome = KeyOutcome;
    const QString key = QString::fromStdString(coordinator->networkKey());
    // A key the blob held before: the same network, typed in capitals.
    const QString previous = key.toUpper();
    ASSERT_NE(previous, key);
    const struct {
        const char* name;
        QString typed;
        Outcome outcome;
    } cases[] = {
        {"not a key", "0123", Outcome::Invalid},
        {"the link cannot start", "  " + key + " ", Outcome::StartFails},
        {"started and stored", "  " + key + " ", Outcome::Stored},
        {"started, the blob cannot be written", key, Outcome::NotStored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QUdpSocket bridgeTaken;
        ASSERT_TRUE(stageKeyCase(c.outcome, previous, link, [this] { return startLink(); }, bridgeTaken));

        TilesOverlay panel(nullptr);
        panel.ensureVisible();
        const std::uint64_t asked = directories();
        ModalDriver driver;
        driver.then([&](QWidget* w) {
            auto* dialog = qobject_cast<ActivationDialog*>(w);
            ASSERT_NE(dialog, nullptr);
            QTest::keyClicks(dialog->keyEdit, c.typed);
            QTest::keyClick(dialog->keyEdit, Qt::Key_Return);
        });
        tiles_test::headerButton(panel, "Сменить ключ")->click();
        QLabel* status = Panel::statusLabel(panel);
        switch (c.outcome) {
        case Outcome::Invalid:
            ASSERT_EQ(driver.boxes.size(), 1u);
            EXPECT_EQ(driver.last().title, "Подключение");
            EXPECT_EQ(driver.last().text, "Неверный ключ подключения");
            EXPECT_EQ(driver.last().buttons, QStringList{"ОК"});
            EXPECT_TRUE(link.isConnected());
            EXPECT_EQ(OrvixLink::loadKey(), previous);
            break;
        case Outcome::StartFails:
            EXPECT_TRUE(driver.boxes.empty());
            EXPECT_TRUE(status->text().startsWith("Не удалось подключиться: не удалось занять UDP-порт"))
                << status->text().toStdString();
            EXPECT_FALSE(link.isRunning());
            EXPECT_EQ(OrvixLink::loadKey(), previous);
            break;
        case Outcome::Stored:
            EXPECT_TRUE(driver.boxes.empty());
            EXPECT_EQ(status->text(), "Сеть подключена, запрашиваем устройства...");
            EXPECT_EQ(OrvixLink::loadKey(), key);
            EXPECT_TRUE(waitUntil([&] { return directories() > asked && link.isConnected(); }));
            break;
        case Outcome::NotStored:
            ASSERT_EQ(driver.boxes.size(), 1u);
            EXPECT_EQ(driver.last().title, "Подключение");
            EXPECT_TRUE(driver.last().text.startsWith("Сеть подключена, но ключ подключения не сохранён"))
                << driver.last().text.toStdString();
            EXPECT_FALSE(driver.last().text.contains(key, Qt::CaseInsensitive));
            EXPECT_TRUE(waitUntil([&] { return directories() > asked && link.isConnected(); }));
            break;
        }
        EXPECT_FALSE(logLines().join('\n').contains(key, Qt::CaseInsensitive));
    }
    QDir(keyBlobPath()).removeRecursively();
}

// A key change to another network: the old network's coordinator pin is
// forgotten and the one the new start made is kept, so the next start
// checks the new coordinator against it instead of trusting it afresh.
TEST_F(TilesLink, AKeyChangeKeepsTheNewCoordinatorsPinOnly) {
    const std::string oldCoordinator = coordinator->endpoint().toString();
    ASSERT_EQ(pinnedCoordinators(), std::set<std::string>{oldCoordinator});
    orvix::test::TestCoordinator other;
    std::string error;
    ASSERT_TRUE(other.start(error)) << error;
    const QString key = QString::fromStdString(other.networkKey());

    TilesOverlay panel(nullptr);
    panel.ensureVisible();
    ModalDriver driver;
    driver.then([&](QWidget* w) {
        auto* dialog = qobject_cast<ActivationDialog*>(w);
        ASSERT_NE(dialog, nullptr);
        QTest::keyClicks(dialog->keyEdit, key);
        QTest::keyClick(dialog->keyEdit, Qt::Key_Return);
    });
    tiles_test::headerButton(panel, "Сменить ключ")->click();
    EXPECT_TRUE(driver.boxes.empty());
    EXPECT_EQ(Panel::statusLabel(panel)->text(), "Сеть подключена, запрашиваем устройства...");
    ASSERT_TRUE(waitUntil([&] { return other.counts().registerOks > 0 && link.isConnected(); }));
    EXPECT_EQ(OrvixLink::loadKey(), key);
    EXPECT_EQ(pinnedCoordinators(), std::set<std::string>{other.endpoint().toString()});
    link.stop();
}

}  // namespace
}  // namespace tarvex::test
