// Board reboot and board update from the settings dialog, with the test
// board behind the link and the board manifest on a local HTTPS server
// whose certificate comes from a test CA that this program trusts: the
// reboot and its time-out, every manifest answer, the update polled until
// the restarted board reports its new version, refusals, failures, odd
// statuses, and a board that never comes back.
#include <QJsonArray>

#include "station/ui/board_manifest.h"
#include "station/update/update_manager.h"
#include "tests/station/ui/settings_fixture.h"
#include "tests/station/update/update_server.h"

namespace tarvex::test {
namespace {

using update_test::UpdateServer;
using namespace std::chrono_literals;

std::string manifest(const std::string& version, const std::string& url) {
    return R"({"version": ")" + version + R"(", "url": ")" + url + R"(", "notes": "ignored"})";
}

orvix::test::BoardUpdatePlan plan(const std::string& refusal, const std::string& failure) {
    orvix::test::BoardUpdatePlan p;
    p.refusal = refusal;
    p.failure = failure;
    p.downloadSteps = 1;
    return p;
}

class BoardUpdate : public SettingsFixture {
protected:
    // The dialog reads the board manifest from the host that the update
    // address names.
    void useHost(const UpdateServer& server) { qputenv("TARVEX_UPDATE_URL", server.url("/velto.json").toUtf8()); }
    void TearDown() override {
        qunsetenv("TARVEX_UPDATE_URL");
        SettingsFixture::TearDown();
    }

    // An update host offering version 2.0, which every board here lacks.
    void offerNewVersion() {
        host = std::make_unique<UpdateServer>();
        host->serve("/store/device.json", manifest("2.0", "https://host/b"));
        useHost(*host);
    }
    // The operator checks for updates and agrees to the offer.
    void checkAndAgree(SettingsDialog& d, ModalDriver& driver) {
        driver.thenPress(QMessageBox::Yes);
        Dialog::checkUpdateButton(d)->click();
    }

    // The operator's check ended in text's warning, and nothing is offered.
    void expectCheckRefused(SettingsDialog& d, ModalDriver& driver, const QString& text) {
        ASSERT_TRUE(driver.waitForBoxes(1, 60000));
        EXPECT_EQ(driver.last().title, "Проверка обновлений");
        EXPECT_EQ(driver.last().text, text);
        EXPECT_TRUE(Dialog::checkUpdateButton(d)->isEnabled());
        EXPECT_EQ(Dialog::availableVersionLabel(d)->text(), "Доступная версия: не проверена");
        EXPECT_FALSE(Dialog::updateButton(d)->isEnabled());
    }

    std::unique_ptr<UpdateServer> host;

    // Every distinct text the loader showed, in order, while the dialog runs.
    struct LoaderTexts {
        explicit LoaderTexts(SettingsDialog& d) {
            timer.setInterval(5);
            QObject::connect(&timer, &QTimer::timeout, [this, &d] {
                const QString t = Dialog::loaderLabel(d)->text();
                if (Dialog::busy(d) && (seen.isEmpty() || seen.last() != t)) seen.append(t);
            });
            timer.start();
        }
        QTimer timer;
        QStringList seen;
    };
};

TEST_F(BoardUpdate, RebootAndItsTimeOut) {
    service->setSilence(300ms, false);
    {
        auto d = open();
        ModalDriver driver;
        driver.thenPress(QMessageBox::No);
        Dialog::rebootButton(*d)->click();
        ASSERT_EQ(driver.boxes.size(), 1u);
        EXPECT_EQ(driver.last().title, "Перезагрузка борта");
        EXPECT_EQ(driver.last().text,
                  "Перезагрузить борт? Связь и видеопоток прервутся, пока устройство перезагружается.");
        EXPECT_FALSE(Dialog::busy(*d));
        EXPECT_TRUE(Dialog::rebootButton(*d)->isEnabled());

        QSignalSpy finished(d.get(), &QDialog::finished);
        driver.thenPress(QMessageBox::Yes);
        Dialog::rebootButton(*d)->click();
        EXPECT_FALSE(Dialog::rebootButton(*d)->isEnabled());
        ASSERT_TRUE(driver.waitForBoxes(3));
        EXPECT_EQ(driver.last().title, "Перезагрузка борта");
        EXPECT_EQ(driver.last().text, "Борт перезагружается — связь и видеопоток восстановятся после его запуска.");
        ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
        EXPECT_EQ(d->result(), QDialog::Accepted);
    }
    EXPECT_EQ(count("REBT"), 1u);
    // The board went silent and came back: it answers again. It answers
    // "RBTO" before its reboot begins on a thread of its own, which a
    // loaded machine may run only after the dialog has closed.
    ASSERT_TRUE(waitUntil([&] { return service->restarts() >= 1; })) << "the board did not reboot";
    EXPECT_EQ(service->restarts(), 1);
    ASSERT_TRUE(waitUntil([&] { return !service->silent(); }));
    ASSERT_TRUE(reach(*board));

    service->setIgnored("REBT", true);
    auto d = open();
    ModalDriver driver;
    driver.thenPress(QMessageBox::Yes);
    Dialog::rebootTimer(*d).setInterval(50);
    Dialog::rebootButton(*d)->click();
    ASSERT_TRUE(driver.waitForBoxes(2));
    EXPECT_EQ(driver.last().text, "Борт не ответил на команду перезагрузки.");
    EXPECT_TRUE(Dialog::rebootButton(*d)->isEnabled());
    EXPECT_FALSE(Dialog::busy(*d));
    EXPECT_TRUE(d->isVisible());
}

// What each answer of the update host leads to; none of them sends
// anything to the board before the operator agrees.
TEST_F(BoardUpdate, ManifestAnswers) {
    const QString offer = "Доступна новая версия борта: 1.10\nВерсия на борту: 1.2\n\nОбновить борт сейчас?";
    const QString invalid = "Некорректный манифест обновлений.";
    const QString unreachable = "Не удалось проверить обновления — сервер обновлений недоступен.";
    const struct {
        const char* name;
        UpdateServer::Transport transport;
        std::string body;
        int status;
        QString title, text;
        QString available;  // the label afterwards
        bool offered;
    } cases[] = {
        {"newer by number", UpdateServer::Transport::Https, manifest("1.10", "https://host/board.tar"), 200,
         "Доступно обновление", offer, "Доступная версия: 1.10", true},
        {"the same by number", UpdateServer::Transport::Https, manifest("1.2.0", "https://host/b"), 200,
         "Проверка обновлений", "У борта последняя версия: 1.2", "Доступная версия: 1.2.0", false},
        {"older", UpdateServer::Transport::Https, manifest("1.1.9", "https://host/b"), 200, "Проверка обновлений",
         "У борта последняя версия: 1.2", "Доступная версия: 1.1.9", false},
        {"HTTP 404", UpdateServer::Transport::Https, "missing", 404, "Проверка обновлений",
         "Не удалось проверить обновления — сервер обновлений ответил HTTP 404.", "Доступная версия: не проверена",
         false},
        {"untrusted certificate", UpdateServer::Transport::HttpsUntrusted, manifest("9", "https://h/b"), 200,
         "Проверка обновлений", unreachable, "Доступная версия: не проверена", false},
        {"plain HTTP is never spoken", UpdateServer::Transport::Http, manifest("9", "https://h/b"), 200,
         "Проверка обновлений", unreachable, "Доступная версия: не проверена", false},
        {"not JSON", UpdateServer::Transport::Https, "<html>", 200, "Проверка обновлений", invalid,
         "Доступная версия: не проверена", false},
        {"no url", UpdateServer::Transport::Https, R"({"version": "9"})", 200, "Проверка обновлений", invalid,
         "Доступная версия: не проверена", false},
        {"empty url", UpdateServer::Transport::Https, manifest("9", ""), 200, "Проверка обновлений", invalid,
         "Доступная версия: не проверена", false},
        {"empty version", UpdateServer::Transport::Https, manifest("", "https://h/b"), 200, "Проверка обновлений",
         invalid, "Доступная версия: не проверена", false},
        {"version not a string", UpdateServer::Transport::Https, R"({"version": 9, "url": "https://h/b"})", 200,
         "Проверка обновлений", invalid, "Доступная версия: не проверена", false},
        {"version with markup", UpdateServer::Transport::Https, manifest("9<b>x</b>", "https://h/b"), 200,
         "Проверка обновлений", invalid, "Доступная версия: не проверена", false},
        {"package not over HTTPS", UpdateServer::Transport::Https, manifest("9", "http://h/b"), 200,
         "Проверка обновлений", invalid, "Доступная версия: не проверена", false},
        {"package address not an address", UpdateServer::Transport::Https, manifest("9", "https:///nohost"), 200,
         "Проверка обновлений", invalid, "Доступная версия: не проверена", false},
    };
    service->setSettingsDocument(orvix::test::SettingsService::defaultSettings("1.2"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateServer server(c.transport);
        server.serve("/store/device.json", c.body, c.status);
        useHost(server);
        auto d = open();
        ModalDriver driver;
        driver.thenPress(QMessageBox::No);
        QTest::mouseClick(Dialog::checkUpdateButton(*d), Qt::LeftButton);
        EXPECT_FALSE(Dialog::checkUpdateButton(*d)->isEnabled());
        ASSERT_TRUE(driver.waitForBoxes(1));
        EXPECT_EQ(driver.last().title, c.title);
        EXPECT_EQ(driver.last().text, c.text);
        EXPECT_EQ(driver.last().format, Qt::PlainText);
        EXPECT_TRUE(Dialog::checkUpdateButton(*d)->isEnabled());
        EXPECT_EQ(Dialog::availableVersionLabel(*d)->text(), c.available);
        EXPECT_EQ(Dialog::updateButton(*d)->isEnabled(), c.offered);
        EXPECT_EQ(Dialog::targetVersion(*d), c.offered ? "1.10" : "");
        if (c.transport != UpdateServer::Transport::Http) {
            EXPECT_EQ(server.hits("/store/device.json"), c.transport == UpdateServer::Transport::Https ? 1 : 0);
        }
        EXPECT_EQ(count("UPDT"), 0u);
        EXPECT_FALSE(Dialog::updating(*d));
    }
}

// A board manifest far larger than any (256 MiB, made as it is sent, with
// or without a Content-Length) is stopped early, long before the server
// has sent it, and the operator is told why.
TEST_F(BoardUpdate, AnOversizedManifestIsStoppedEarly) {
    service->setSettingsDocument(orvix::test::SettingsService::defaultSettings("1.2"));
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "announced" : "in chunks");
        UpdateServer server;
        server.serveStream("/store/device.json", 256 * 1024 * 1024, announced);
        useHost(server);
        auto d = open();
        ModalDriver driver;
        QTest::mouseClick(Dialog::checkUpdateButton(*d), Qt::LeftButton);
        expectCheckRefused(*d, driver, "Не удалось проверить обновления — манифест обновлений больше 64 КиБ.");
        ASSERT_TRUE(QTest::qWaitFor([&] { return server.streamEnded("/store/device.json"); }, 60000));
        EXPECT_LT(server.sent("/store/device.json"), std::size_t{32} * 1024 * 1024);
    }
}

// A board manifest sent a byte every 2 s keeps every byte within a timeout
// that restarts with each byte; the check still ends at its own bound (cut
// to 3 s here) and says so, long before the manifest would be whole.
TEST_F(BoardUpdate, ASlowManifestIsGivenUpAtItsBound) {
    service->setSettingsDocument(orvix::test::SettingsService::defaultSettings("1.2"));
    UpdateServer server;
    server.serveDribbled("/store/device.json", manifest("2.0", "https://host/b"), 2s);
    useHost(server);
    auto d = open();
    Dialog::setManifestDeadline(*d, 3000);
    ModalDriver driver;
    QTest::mouseClick(Dialog::checkUpdateButton(*d), Qt::LeftButton);
    expectCheckRefused(*d, driver, "Не удалось проверить обновления — манифест обновлений не получен за 3 с.");
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.streamEnded("/store/device.json"); }, 60000));
    EXPECT_EQ(server.hits("/store/device.json"), 1);
}

// From the operator's yes to the restarted board's new version, every
// step shown; the dialog cannot be closed meanwhile.
TEST_F(BoardUpdate, RunsUntilTheBoardReportsItsNewVersion) {
    service->setSilence(0ms, true);
    UpdateServer server;
    server.serve("/store/device.json", manifest("1.1.0", "https://host/board-1.1.0.tar"));
    useHost(server);
    auto d = open();
    LoaderTexts loader(*d);
    QSignalSpy finished(d.get(), &QDialog::finished);
    ModalDriver driver;
    // Offered and declined, then started later from the update button.
    driver.thenPress(QMessageBox::No);
    Dialog::checkUpdateButton(*d)->click();
    ASSERT_TRUE(driver.waitForBoxes(1));
    EXPECT_EQ(driver.last().text, "Доступна новая версия борта: 1.1.0\nВерсия на борту: 1.0.0\n\nОбновить борт сейчас?");
    ASSERT_TRUE(Dialog::updateButton(*d)->isEnabled());
    driver.thenPress(QMessageBox::Cancel);
    Dialog::updateButton(*d)->click();
    ASSERT_EQ(driver.boxes.size(), 2u);
    EXPECT_EQ(driver.last().title, "Обновление борта");
    EXPECT_EQ(driver.last().text, "Установить обновление 1.1.0? Борт скачает его и перезапустится — на несколько "
                                  "секунд прервётся связь и видеопоток.");
    EXPECT_EQ(count("UPDT"), 0u);
    driver.thenPress(QMessageBox::Yes);
    Dialog::updateButton(*d)->click();
    EXPECT_TRUE(Dialog::updating(*d));
    EXPECT_TRUE(Dialog::pollTimer(*d).isActive());
    // The first step is set before any answer can arrive; the sampler
    // takes the steps that follow the board's answers.
    EXPECT_EQ(Dialog::loaderLabel(*d)->text(), "Запуск обновления на борту…");
    EXPECT_TRUE(Dialog::busy(*d));

    ASSERT_TRUE(waitUntil([&] { return loader.seen.contains("Ожидание борта после перезапуска…"); }));
    EXPECT_TRUE(service->silent());
    // Closing does nothing while the update runs; the buttons do nothing.
    QTest::keyClick(d.get(), Qt::Key_Escape);
    d->reject();
    d->close();
    Dialog::rebootButton(*d)->click();
    Dialog::checkUpdateButton(*d)->click();
    EXPECT_EQ(finished.count(), 0);
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(driver.boxes.size(), 3u);
    service->releaseSilence();

    ASSERT_TRUE(driver.waitForBoxes(4));
    EXPECT_EQ(driver.last().title, "Обновление борта");
    EXPECT_EQ(driver.last().text, "Обновление установлено: 1.1.0");
    EXPECT_FALSE(Dialog::updating(*d));
    EXPECT_FALSE(Dialog::pollTimer(*d).isActive());
    // The settings are fetched again, with the new version.
    ASSERT_TRUE(waitUntil([&] { return Dialog::boardVersionLabel(*d)->text() == "Версия на борту: 1.1.0"; }));
    ASSERT_TRUE(waitUntil([&] { return !Dialog::busy(*d); }));
    EXPECT_EQ(service->version(), "1.1.0");
    EXPECT_EQ(count("UPDT"), 1u);
    EXPECT_EQ(count("REBT"), 0u);
    // The reload after the update asked for the options again (the
    // fixture's own reach of the board sends "GETS" as well, so that tag
    // is no count of the dialog's).
    EXPECT_EQ(count("GETO"), 2u);

    // The first step was checked above and the reload's own loader text
    // may come and go between two samples: the sampled steps run from the
    // board's first answer to the wait for the restarted board.
    QStringList steps;
    for (const QString& t : loader.seen)
        if ((steps.isEmpty() || steps.last() != t) && t != "Загрузка настроек…" &&
            t != "Запуск обновления на борту…")
            steps.append(t);
    const QStringList expected = {"Борт обновляется…",
                                  "Проверка обновления…",       "Скачивание обновления… 33%",  "Скачивание обновления… 66%",
                                  "Скачивание обновления… 100%", "Проверка файла обновления…", "Установка обновления…",
                                  "Борт перезапускается…",      "Ожидание борта после перезапуска…"};
    EXPECT_EQ(steps.join(" | ").toStdString(), expected.join(" | ").toStdString());
    EXPECT_EQ(finished.count(), 0);
}

// The board refuses, or the update fails on the board: shown, and over.
TEST_F(BoardUpdate, RefusedOrFailed) {
    const struct {
        const char* name;
        orvix::test::BoardUpdatePlan plan;
        QString text;
    } cases[] = {
        {"refused", plan("no space left on /boot", ""), "Борт отклонил обновление: no space left on /boot"},
        {"failed", plan("", "checksum <mismatch>"), "Обновление не установлено:\nchecksum <mismatch>"},
    };
    offerNewVersion();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->setUpdatePlan(c.plan);
        auto d = open();
        ModalDriver driver;
        checkAndAgree(*d, driver);
        ASSERT_TRUE(driver.waitForBoxes(2));
        EXPECT_EQ(driver.last().title, "Обновление борта");
        EXPECT_EQ(driver.last().text, c.text);
        EXPECT_EQ(driver.last().format, Qt::PlainText);
        EXPECT_FALSE(Dialog::updating(*d));
        EXPECT_FALSE(Dialog::pollTimer(*d).isActive());
        EXPECT_FALSE(Dialog::busy(*d));
        EXPECT_EQ(Dialog::progressBar(*d)->maximum(), 0);
        EXPECT_TRUE(d->isVisible());
    }
}

// Statuses as the board may send them, one by one, during an update whose
// polls the board leaves unanswered.
TEST_F(BoardUpdate, StatusTexts) {
    service->setIgnored("UPST", true);
    offerNewVersion();
    auto d = open();
    ModalDriver driver;
    checkAndAgree(*d, driver);
    ASSERT_TRUE(waitUntil([&] { return Dialog::loaderLabel(*d)->text() == "Борт обновляется…"; }));
    Dialog::pollTimer(*d).setInterval(3600 * 1000);
    // Before each status the loader is set to a known text ("UPDR"), and a
    // settings document the board sends after the status shows when the
    // dialog has handled it.
    const QString unchanged = "Борт обновляется…";
    const struct {
        const char* status;
        QString text;
        int barMaximum, barValue;  // a value below 0: not checked
    } steps[] = {
        {R"({"phase":"downloading","received":10,"total":0})", "Скачивание обновления…", 0, -1},
        {R"({"phase":"checking"})", "Проверка обновления…", 0, -1},
        {R"({"phase":"downloading","received":150,"total":100})", "Скачивание обновления… 150%", 100, -1},
        // Numbers whose product with 100 leaves 64 bits.
        {R"({"phase":"downloading","received":9000000000000000000,"total":9000000000000000000})",
         "Скачивание обновления… 100%", 100, 100},
        {R"({"phase":"downloading","received":9000000000000000000,"total":1})",
         "Скачивание обновления… 9200000000000000000%", 100, 100},
        {R"({"phase":"downloading","received":1,"total":3})", "Скачивание обновления… 33%", 100, 33},
        {R"({"phase":"something new"})", unchanged, 100, 33},
        {"not json", unchanged, 100, 33},
        {R"({"phase":"verifying"})", "Проверка файла обновления…", 100, 33},
        {R"({"phase":"installing"})", "Установка обновления…", 100, 33},
        {R"({"phase":"restarting"})", "Борт перезапускается…", 100, 33},
    };
    const QByteArray settings = "SETS" + QByteArray::fromStdString(service->settingsDocument());
    int version = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.status);
        boardSays(*board, "UPDR");
        boardSays(*board, QByteArray("UPSP") + s.status);
        const QString marker = QString::number(++version);
        boardSays(*board, QByteArray(settings).replace("1.0.0", marker.toUtf8()));
        ASSERT_TRUE(waitUntil([&] { return Dialog::boardVersion(*d) == marker; }));
        EXPECT_EQ(Dialog::loaderLabel(*d)->text(), s.text);
        EXPECT_EQ(Dialog::progressBar(*d)->maximum(), s.barMaximum);
        if (s.barValue >= 0) {
            EXPECT_EQ(Dialog::progressBar(*d)->value(), s.barValue);
        }
        EXPECT_EQ(Dialog::missedPolls(*d), 0);
        EXPECT_TRUE(Dialog::updating(*d));
    }
    const std::size_t boxes = driver.boxes.size();
    boardSays(*board, R"(UPSP{"phase":"idle","current":"1.9"})");
    ASSERT_TRUE(driver.waitForBoxes(boxes + 1));
    EXPECT_EQ(driver.last().title, "Обновление борта");
    EXPECT_EQ(driver.last().text, "Борт снова в сети. Версия: 1.9");
    EXPECT_FALSE(Dialog::updating(*d));
    EXPECT_EQ(Dialog::progressBar(*d)->maximum(), 0);
}

// A board that never answers a poll: the loader says it waits after four,
// and the update is given up after more than ninety.
TEST_F(BoardUpdate, ABoardThatNeverComesBackIsGivenUp) {
    service->setIgnored("UPST", true);
    offerNewVersion();
    auto d = open();
    ModalDriver driver;
    checkAndAgree(*d, driver);
    ASSERT_TRUE(driver.waitForBoxes(1));
    ASSERT_TRUE(Dialog::updating(*d));
    // The board's "update started" replaces the loader text whenever it
    // comes, so the waiting text is looked for after it, at the real pace;
    // the rest of the polls then run fast.
    ASSERT_TRUE(waitUntil([&] { return Dialog::loaderLabel(*d)->text() == "Борт обновляется…"; }));
    ASSERT_TRUE(waitUntil([&] { return Dialog::missedPolls(*d) >= 4; }));
    EXPECT_EQ(Dialog::loaderLabel(*d)->text(), "Ожидание борта после перезапуска…");
    EXPECT_TRUE(Dialog::updating(*d));
    Dialog::pollTimer(*d).setInterval(10);
    ASSERT_TRUE(driver.waitForBoxes(2));
    EXPECT_EQ(driver.last().title, "Обновление борта");
    EXPECT_EQ(driver.last().text, "Борт не вернулся после обновления. Перезагрузите его вручную.");
    EXPECT_FALSE(Dialog::updating(*d));
    EXPECT_FALSE(Dialog::busy(*d));
    ASSERT_TRUE(waitUntil([&] { return count("UPST") == 91; }));
}

// The board manifest's own checks over the station manifest's reader: the
// version is dotted digits and nothing else (a final line break included),
// the package address is https with a host.
TEST(BoardManifest, VersionAndPackageAddressChecked) {
    const struct {
        const char* name;
        std::string body;
        bool offered;
    } cases[] = {
        {"sound", manifest("1.10.2", "https://host/board.tar"), true},
        {"eight groups of nine digits", manifest("123456789.1.2.3.4.5.6.7", "https://h:8443/b?x=1"), true},
        {"nine groups", manifest("1.2.3.4.5.6.7.8.9", "https://h/b"), false},
        {"ten digits", manifest("1234567890", "https://h/b"), false},
        {"final line break", R"({"version": "3\n", "url": "https://h/b"})", false},
        {"leading line break", R"({"version": "\n3", "url": "https://h/b"})", false},
        {"line break inside", R"({"version": "3\n4", "url": "https://h/b"})", false},
        {"empty group", manifest("1..2", "https://h/b"), false},
        {"letters", manifest("1.1.0-rc1", "https://h/b"), false},
        {"plain http", manifest("9", "http://h/b"), false},
        {"no host", manifest("9", "https:///b"), false},
        {"not JSON", "<html>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<BoardOffer> offer = parseBoardManifest(QByteArray::fromStdString(c.body));
        ASSERT_EQ(offer.has_value(), c.offered);
        if (offer) {
            const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(c.body)).object();
            EXPECT_EQ(offer->version, doc.value("version").toString());
            EXPECT_EQ(offer->url, doc.value("url").toString());
        }
    }
}

TEST(BoardVersions, ComparedPartByPartAsNumbers) {
    const struct {
        const char *candidate, *current;
        bool newer;
    } cases[] = {
        {"1.10", "1.2", true}, {"1.2.0", "1.2", false}, {"1.2.1", "1.2", true},
        {"2", "10", false},    {"1.x", "1.0", false},   {"1.0.0", "", true},
        {"0.0", "", false},     {"", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SettingsDialog::isNewerVersion(c.candidate, c.current), c.newer) << c.candidate << " " << c.current;
        EXPECT_EQ(SettingsDialog::isNewerVersion(c.candidate, c.current), UpdateManager::isNewer(c.candidate, c.current));
    }
}

}  // namespace
}  // namespace tarvex::test
