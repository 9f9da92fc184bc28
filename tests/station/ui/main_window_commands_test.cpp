// The operator's commands on the main window: the key bindings with and
// without a session (tiles, key help, reconnect, recording, full screen,
// update check, exit), the settings request and its refusal, the update
// answers against a local manifest server, and the labels and the logo.
#include <unistd.h>

#include <atomic>
#include <memory>

#include <QDesktopServices>
#include <QDir>
#include <QGraphicsOpacityEffect>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include "overlay/protocol/ids.h"
#include "station/base/local_ports.h"
#include "station/link/orvix_link.h"
#include "station/video/video_widget.h"
#include "station/ui/menu_overlay.h"
#include "station/ui/overlay_buttons.h"
#include "station/ui/status_bar.h"
#include "station/ui/tiles_overlay.h"
#include "station/update/update_manager.h"
#include "tests/common/nobody_process.h"
#include "tests/station/ui/main_window_fixture.h"
#include "tests/station/ui/tiles_view.h"
#include "tests/station/update/update_server.h"

namespace tarvex::test {
namespace {

class MainWindowCommands : public MainWindowFixture {
protected:
    void SetUp() override {
        MainWindowFixture::SetUp();
        storeKey();
    }
    void key(Qt::Key k) { QTest::keyClick(window.get(), k); }
    bool tilesShown() const { return Win::tiles(*window)->isVisible(); }
    QStringList recordings() const {
        return QDir(appDir.path() + "/records").entryList({"*.mp4"}, QDir::Files);
    }
};

// Where the logo sends the operator.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.append(url); }
};

TEST_F(MainWindowCommands, LabelsAndTheLogo) {
    openWindow();
    QLabel* version = Win::versionLabel(*window);
    EXPECT_EQ(version->text(), "версия 26.1206.1");
    EXPECT_EQ(version->pos(), QPoint(12, 8));
    EXPECT_EQ(Win::ownIdLabel(*window)->text(), link.ownMacText());
    EXPECT_EQ(Win::ownIdLabel(*window)->geometry().bottom() + 1, Win::video(*window)->height() - 10);

    QLabel* logo = Win::logo(*window);
    EXPECT_EQ(logo->size(), QSize(32, 32));
    EXPECT_TRUE(logo->isVisible());
    QGraphicsOpacityEffect* effect = Win::logoEffect(*window);
    EXPECT_DOUBLE_EQ(effect->opacity(), 0.25);
    QEvent enter(QEvent::Enter);
    EXPECT_TRUE(QCoreApplication::sendEvent(logo, &enter));
    EXPECT_TRUE(waitUntil([&] { return effect->opacity() == 1.0; }));
    QEvent leave(QEvent::Leave);
    EXPECT_TRUE(QCoreApplication::sendEvent(logo, &leave));
    EXPECT_TRUE(waitUntil([&] { return effect->opacity() == 0.25; }));

    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    QTest::mouseClick(logo, Qt::LeftButton);
    QDesktopServices::unsetUrlHandler("https");
    ASSERT_EQ(catcher.opened.size(), 1);
    EXPECT_EQ(catcher.opened[0], QUrl("https://tarvex.invalid/"));
}

TEST_F(MainWindowCommands, KeysWithoutASession) {
    openWindow();
    ASSERT_TRUE(tilesShown());
    // N only shows the tiles while no link is up.
    key(Qt::Key_N);
    EXPECT_TRUE(tilesShown());
    Win::tiles(*window)->forceHide();
    key(Qt::Key_N);
    EXPECT_TRUE(tilesShown());
    // No menu, no direct address, no video: V, G and R do nothing.
    for (Qt::Key k : {Qt::Key_V, Qt::Key_G, Qt::Key_R}) {
        // QTest::toString hands over a new[] string.
        const std::unique_ptr<char[]> name(QTest::toString(k));
        SCOPED_TRACE(name.get());
        key(k);
        EXPECT_EQ(Win::menu(*window), nullptr);
        EXPECT_EQ(Win::crossfire(*window), nullptr);
        EXPECT_FALSE(Win::video(*window)->isRecording());
        EXPECT_TRUE(tilesShown());
    }
    EXPECT_FALSE(QDir(appDir.path() + "/records").exists());

    // F twice: a maximized window comes back maximized, a normal one to its
    // place and size.
    ASSERT_TRUE(window->isMaximized());
    key(Qt::Key_F);
    EXPECT_TRUE(window->isFullScreen());
    key(Qt::Key_F);
    EXPECT_FALSE(window->isFullScreen());
    EXPECT_TRUE(window->isMaximized());
    window->showNormal();
    window->setGeometry(40, 50, 1100, 800);
    ASSERT_TRUE(waitUntil([&] { return !window->isMaximized(); }));
    const QRect normal = window->geometry();
    key(Qt::Key_F);
    EXPECT_TRUE(window->isFullScreen());
    key(Qt::Key_F);
    EXPECT_FALSE(window->isFullScreen());
    EXPECT_FALSE(window->isMaximized());
    EXPECT_TRUE(waitUntil([&] { return window->geometry() == normal; }));
}

TEST_F(MainWindowCommands, KeysDuringASession) {
    SessionBoard& board = addSessionBoard("keys", "Борт");
    openWindow();
    ASSERT_TRUE(startSession(board));
    MenuOverlay* menu = Win::menu(*window);
    ASSERT_NE(menu, nullptr);

    // V: the key help over the video, the tiles out of its way.
    key(Qt::Key_N);
    ASSERT_TRUE(tilesShown());
    key(Qt::Key_V);
    EXPECT_FALSE(tilesShown());
    EXPECT_TRUE(menu->isShown());
    key(Qt::Key_V);
    EXPECT_FALSE(menu->isShown());
    // N toggles the tiles while the link is up, and puts the help away.
    key(Qt::Key_V);
    key(Qt::Key_N);
    EXPECT_FALSE(menu->isShown());
    EXPECT_TRUE(tilesShown());
    key(Qt::Key_N);
    EXPECT_FALSE(tilesShown());

    // R records while video arrives, and R again ends the file.
    ASSERT_TRUE(waitUntil([&] { return Win::video(*window)->isStreamActive(); }));
    key(Qt::Key_R);
    EXPECT_TRUE(Win::video(*window)->isRecording());
    EXPECT_TRUE(Win::statusBar(*window)->recordingClockRunning());
    ASSERT_EQ(recordings().size(), 1);
    const QString file = appDir.path() + "/records/" + recordings()[0];
    EXPECT_TRUE(waitUntil([&] { return QFileInfo(file).size() > 0; }));
    key(Qt::Key_R);
    EXPECT_FALSE(Win::video(*window)->isRecording());
    EXPECT_FALSE(Win::statusBar(*window)->recordingClockRunning());
    EXPECT_GT(QFileInfo(file).size(), 1000);

    // A recording running at the disconnect ends with it. The stop's wait
    // may have outlasted the video's last frame on a loaded machine: R
    // starts a recording only while video arrives.
    ASSERT_TRUE(waitUntil([&] { return Win::video(*window)->isStreamActive(); }));
    key(Qt::Key_R);
    ASSERT_TRUE(Win::video(*window)->isRecording());
    modals->thenPress(QMessageBox::Yes);
    QTest::mouseClick(Win::disconnectButton(*window), Qt::LeftButton);
    EXPECT_FALSE(Win::video(*window)->isRecording());
    EXPECT_EQ(recordings().size(), 2);
}

// The video stalls while a recording runs (a gap on the radio link): R
// still ends it, and the file is complete; R starts none until video
// arrives again.
TEST_F(MainWindowCommands, RStopsARecordingWhileTheVideoStalls) {
    auto held = std::make_shared<std::atomic<bool>>(false);
    orvix::test::StationBoardSettings settings = lightSessionSettings();
    settings.videoRewrite = [held](orvix::Bytes& rtp) {
        if (held->load()) rtp.clear();
    };
    SessionBoard& board = addSessionBoard("keys-stall", "Борт", settings);
    openWindow();
    ASSERT_TRUE(startSession(board));
    VideoWidget* video = Win::video(*window);
    ASSERT_TRUE(waitUntil([&] { return video->isStreamActive(); }));
    key(Qt::Key_R);
    ASSERT_TRUE(video->isRecording());
    ASSERT_EQ(recordings().size(), 1);
    const QString file = appDir.path() + "/records/" + recordings()[0];
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(file).size() > 0; }));

    held->store(true);
    ASSERT_TRUE(waitUntil([&] { return !video->isStreamActive(); }));
    key(Qt::Key_R);
    EXPECT_FALSE(video->isRecording());
    EXPECT_FALSE(Win::statusBar(*window)->recordingClockRunning());
    EXPECT_GT(QFileInfo(file).size(), 1000);
    key(Qt::Key_R);
    EXPECT_FALSE(video->isRecording());
    EXPECT_EQ(recordings().size(), 1);

    held->store(false);
    ASSERT_TRUE(waitUntil([&] { return video->isStreamActive(); }));
    key(Qt::Key_R);
    EXPECT_TRUE(video->isRecording());
    EXPECT_EQ(recordings().size(), 2);
}

TEST_F(MainWindowCommands, SettingsOfAnotherBoardAreRefusedWhileTheLinkIsUp) {
    SessionBoard& active = addSessionBoard("settings-a", "Борт А");
    SessionBoard& other = addSessionBoard("settings-b", "Борт Б");
    openWindow();
    const auto gearOf = [&](quint64 mac) -> QPushButton* {
        const QString text = QString::fromStdString(orvix::formatMac(mac));
        QPushButton* gear = nullptr;
        waitUntil([&] {
            for (const auto& tile : tiles_test::tiles(*Win::tiles(*window)))
                if (tile.line(tile.lineCount() - 1)->text() == text) gear = tile.gear();
            return gear != nullptr;
        });
        return gear;
    };
    // Opens the settings of the board and reports whether the dialog came.
    const auto settingsOpened = [&](quint64 mac) {
        bool opened = false;
        modals->then([&](QWidget* w) {
            opened = QByteArray(w->metaObject()->className()) == "SettingsDialog" && Win::settingsOpen(*window);
            w->close();
        });
        QPushButton* gear = gearOf(mac);
        if (!gear) return false;
        const std::size_t boxes = modals->boxes.size();
        QTest::mouseClick(gear, Qt::LeftButton);
        waitUntil([&] { return opened || modals->boxes.size() > boxes; });
        EXPECT_FALSE(Win::settingsOpen(*window));
        return opened;
    };

    // With the link down any board's settings open.
    EXPECT_TRUE(settingsOpened(other.id));
    ASSERT_TRUE(startSession(active));
    key(Qt::Key_N);
    EXPECT_TRUE(settingsOpened(active.id));
    // The refusal answers a request made while the link is up. On a loaded
    // machine a slow ping reply takes the link down for a while, and a
    // request then rightly opens the dialog: it is closed and the request
    // made again once the link is back.
    bool refused = false;
    for (int attempt = 0; attempt < 10 && !refused; ++attempt) {
        ASSERT_TRUE(waitUntil([&] { return Win::linkUp(*window); }, 60000));
        QPushButton* gear = gearOf(other.id);
        ASSERT_NE(gear, nullptr);
        if (!Win::linkUp(*window)) continue;
        const std::size_t boxes = modals->boxes.size();
        bool dialogOpened = false;
        modals->then([&](QWidget* w) {
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->reject();
                return;
            }
            dialogOpened = true;
            w->close();
        });
        QTest::mouseClick(gear, Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return dialogOpened || modals->boxes.size() > boxes; }, 60000));
        refused = !dialogOpened;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(modals->last().title, "Настройки борта");
    EXPECT_EQ(modals->last().text, "Отключитесь от текущего устройства, чтобы изменить настройки другого.");
    EXPECT_EQ(modals->last().icon, QMessageBox::Information);
}

// Another user's program holds the tunnel's ports on 127.0.0.1 before the
// station starts. An ssh to them would reach that program, so the key help
// says which port is the station's, or in red that it has none.
class MainWindowTunnelPort : public MainWindowCommands {
protected:
    // The key help's tunnel line in a session, with the ports held by
    // "nobody"; its picture is saved as shotName.
    QString keyHelpLine(const QList<quint16>& taken, const QString& shotName) {
        QStringList ports;
        for (quint16 p : taken) ports << QString::number(p);
        const orvix::testing::NobodyProcess holder(orvix::testing::NobodyProcess::tcpListeners(), ports);
        EXPECT_TRUE(holder.holding()) << holder.error();
        SessionBoard& board = addSessionBoard("tunnel", "Борт");
        openWindow();
        if (!startSession(board)) return QStringLiteral("no session");
        MenuOverlay* menu = Win::menu(*window);
        if (menu == nullptr) return QStringLiteral("no key help");
        key(Qt::Key_V);
        EXPECT_TRUE(menu->isShown());
        screenshot(shotName);
        return menu->sshLine();
    }
};

TEST_F(MainWindowTunnelPort, TheFallbackPortIsShown) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold the port as another user";
    const LocalPorts ports = localPorts();
    EXPECT_EQ(keyHelpLine({ports.ssh}, QStringLiteral("key_help_ssh_fallback")),
              QStringLiteral("SSH-туннель — 127.0.0.1:%1").arg(ports.sshFallback));
}

TEST_F(MainWindowTunnelPort, NoPortIsShownInRed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold the ports as another user";
    const LocalPorts ports = localPorts();
    EXPECT_EQ(keyHelpLine({ports.ssh, ports.sshFallback}, QStringLiteral("key_help_ssh_none")),
              QStringLiteral("SSH-туннель не запущен: порты заняты другой программой"));
}

TEST_F(MainWindowCommands, UpdateAnswers) {
    update_test::UpdateServer server(update_test::UpdateServer::Transport::Http);
    setenv("TARVEX_UPDATE_URL", server.url("/velto.json").toUtf8().constData(), 1);
    const std::string archive = server.url("/velto.zip").toStdString();
    // Manifests are signed, and name the archive by its hash.
    const update_test::Signer signer;
    const std::string hash = R"(","sha256":")" + std::string(64, '0') + R"("})";
    struct Case {
        const char* name;
        std::string manifest;
        int status;
        QMessageBox::StandardButton answer;
        QStringList titles;  // the boxes, in order
        QString firstText;
        int archiveHits;
    };
    const Case cases[] = {
        {"an offer declined downloads nothing",
         R"({"version":"99.0.0","url":")" + archive + hash, 200, QMessageBox::No, {"Доступно обновление"},
         "Доступна новая версия: 99.0.0\nТекущая версия: 26.1206.1\n\nСкачать обновление?", 0},
        {"an offer taken downloads, and its failure brings one more box",
         R"({"version":"99.0.0","url":")" + archive + hash, 200, QMessageBox::Yes,
         {"Доступно обновление", "Ошибка скачивания"}, "", 1},
        {"the same version", R"({"version":"26.1206.1","url":")" + archive + hash, 200, QMessageBox::Ok,
         {"Проверка обновлений"}, "У вас последняя версия: 26.1206.1", 0},
        {"no manifest", "missing", 404, QMessageBox::Ok, {"Ошибка проверки обновлений"}, "", 0},
    };
    openWindow();
    Win::updateManager(*window)->setSigningKeyForTests(signer.publicKey());
    int hitsBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.serve("/velto.json", c.manifest, c.status);
        server.serve("/velto.json.sig", signer.sign(c.manifest));
        const std::size_t before = modals->boxes.size();
        modals->thenPress(c.answer);
        key(Qt::Key_U);
        ASSERT_TRUE(modals->waitForBoxes(before + static_cast<std::size_t>(c.titles.size())));
        QStringList titles;
        for (std::size_t i = before; i < modals->boxes.size(); ++i) titles.append(modals->boxes[i].title);
        EXPECT_EQ(titles, c.titles);
        if (!c.firstText.isEmpty()) {
            EXPECT_EQ(modals->boxes[before].text, c.firstText);
        }
        EXPECT_EQ(server.hits("/velto.zip") - hitsBefore, c.archiveHits);
        hitsBefore = server.hits("/velto.zip");
    }
    unsetenv("TARVEX_UPDATE_URL");
}

}  // namespace
}  // namespace tarvex::test

#include "main_window_commands_test.moc"
