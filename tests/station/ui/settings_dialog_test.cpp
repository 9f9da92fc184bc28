// The board settings dialog with a real test board behind the link's
// bridge: loading, the widgets the documents fill, saving what is edited
// and what the board refuses, the typed numbers checked before anything is
// sent, the video cascades and baud rates, rescanning, the Wi-Fi question,
// foreign replies, the time-outs and a dialog that may not send at all.
#include <QDialogButtonBox>
#include <QDir>
#include <QFormLayout>
#include <QJsonArray>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "tests/common/nobody_process.h"
#include "tests/station/ui/settings_fixture.h"

namespace tarvex::test {
namespace {

QStringList items(QComboBox* box) {
    QStringList out;
    for (int i = 0; i < box->count(); ++i) out.append(box->itemText(i));
    return out;
}

QJsonObject object(const std::string& json) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
}

class SettingsDialogTest : public SettingsFixture {};

TEST_F(SettingsDialogTest, LoadsTheBoardsOptionsAndSettings) {
    auto d = open();
    EXPECT_EQ(d->windowTitle(), "Настройки борта: Ровер");
    EXPECT_EQ(d->minimumSize(), d->maximumSize());
    EXPECT_GE(d->width(), 480);
    EXPECT_GE(d->height(), 560);
    // Both requests came from the dialog's own port, mapped to the board.
    const auto received = board->control->received();
    std::vector<std::string> tags;
    for (const auto& m : received) tags.push_back(m.text().substr(0, 4));
    const auto geto = std::find(tags.begin(), tags.end(), "GETO");
    ASSERT_NE(geto, tags.end());
    EXPECT_EQ(*(geto + 1), "GETS");
    EXPECT_EQ(Access::senderTargets(link).value(Dialog::port(*d)), board->id);

    EXPECT_EQ(items(Dialog::protocolBox(*d)), (QStringList{"CRSF", "SBUS", "MAVLINK"}));
    EXPECT_EQ(Dialog::protocolBox(*d)->currentData().toString(), "crsf");
    EXPECT_EQ(items(Dialog::modeBox(*d)), (QStringList{"Передатчик", "Полётный контроллер"}));
    EXPECT_TRUE(Dialog::modeBox(*d)->isEnabled());
    EXPECT_EQ(Dialog::serialBox(*d)->currentText(), "/dev/ttyAMA0");
    EXPECT_EQ(items(Dialog::baudBox(*d)), (QStringList{"115200", "400000", "921600"}));
    EXPECT_EQ(Dialog::baudBox(*d)->currentText(), "400000");
    EXPECT_EQ(Dialog::packetRateBox(*d)->currentText(), "150");
    EXPECT_EQ(items(Dialog::cameraBox(*d)), (QStringList{"USB Camera", "CSI Camera"}));
    EXPECT_EQ(items(Dialog::formatBox(*d)), (QStringList{"Motion-JPEG", "YUYV"}));
    EXPECT_EQ(Dialog::formatBox(*d)->currentData().toString(), "MJPG");
    EXPECT_EQ(items(Dialog::resolutionBox(*d)), (QStringList{"1280x720", "1920x1080"}));
    EXPECT_EQ(items(Dialog::fpsBox(*d)), (QStringList{"30", "60"}));
    EXPECT_EQ(Dialog::fpsBox(*d)->currentText(), "30");
    EXPECT_EQ(Dialog::bitrateBox(*d)->currentText(), "2500");
    EXPECT_TRUE(Dialog::bitrateBox(*d)->isEditable());
    EXPECT_TRUE(Dialog::failsafeBox(*d)->isChecked());
    EXPECT_EQ(Dialog::failsafeTimeoutEdit(*d)->text(), "2");
    EXPECT_FALSE(Dialog::joystickFailsafeBox(*d)->isChecked());
    EXPECT_EQ(Dialog::joystickTimeoutEdit(*d)->placeholderText(), "сек, 0 — бесконечно");
    EXPECT_TRUE(Dialog::wifiApBox(*d)->isChecked());
    EXPECT_TRUE(Dialog::wifiApWasOn(*d));
    EXPECT_EQ(Dialog::boardVersionLabel(*d)->text(), "Версия на борту: 1.0.0");
    EXPECT_EQ(Dialog::availableVersionLabel(*d)->text(), "Доступная версия: не проверена");
    EXPECT_FALSE(Dialog::updateButton(*d)->isEnabled());
    EXPECT_TRUE(Dialog::saveButton(*d)->isEnabled());
    EXPECT_EQ(Dialog::saveButton(*d)->text(), "Сохранить");
    EXPECT_EQ(Dialog::rescanButton(*d)->toolTip(), "Пересканировать видеоадаптеры");
    EXPECT_EQ(Dialog::rescanButton(*d)->size(), QSize(30, 30));
    EXPECT_EQ(Dialog::rebootButton(*d)->text(), "Перезагрузить борт");

    // What Save would send is the board's document without its version.
    QJsonObject expected = object(service->settingsDocument());
    expected.remove("version");
    EXPECT_EQ(Dialog::currentSettings(*d), expected);

    const struct {
        QTimer& timer;
        int interval;
        bool singleShot;
    } timers[] = {
        {Dialog::saveTimer(*d), 8000, true},   {Dialog::fetchTimer(*d), 8000, true},
        {Dialog::rescanTimer(*d), 20000, true}, {Dialog::rebootTimer(*d), 8000, true},
        {Dialog::pollTimer(*d), 700, false},
    };
    for (const auto& t : timers) {
        EXPECT_EQ(t.timer.interval(), t.interval);
        EXPECT_EQ(t.timer.isSingleShot(), t.singleShot);
        EXPECT_FALSE(t.timer.isActive());
    }
    // The mapping goes with the dialog.
    const quint16 port = Dialog::port(*d);
    d.reset();
    EXPECT_FALSE(Access::senderTargets(link).contains(port));
}

TEST_F(SettingsDialogTest, SavesWhatIsEdited) {
    auto d = open();
    Dialog::protocolBox(*d)->setCurrentIndex(1);  // SBUS
    EXPECT_EQ(items(Dialog::baudBox(*d)), QStringList{"100000"});
    EXPECT_FALSE(Dialog::modeBox(*d)->isEnabled());
    Dialog::modeBox(*d)->setCurrentIndex(1);
    Dialog::serialBox(*d)->setCurrentIndex(1);
    Dialog::packetRateBox(*d)->setCurrentIndex(3);
    Dialog::cameraBox(*d)->setCurrentIndex(1);  // CSI: H.264 at 1280x720 only
    EXPECT_EQ(items(Dialog::formatBox(*d)), QStringList{"H.264"});
    EXPECT_EQ(items(Dialog::fpsBox(*d)), (QStringList{"30", "60", "90"}));
    EXPECT_EQ(Dialog::fpsBox(*d)->currentText(), "30");
    Dialog::fpsBox(*d)->setCurrentIndex(2);
    Dialog::bitrateBox(*d)->setEditText("4000");
    Dialog::failsafeBox(*d)->setChecked(false);
    Dialog::failsafeTimeoutEdit(*d)->setText("15");
    Dialog::joystickFailsafeBox(*d)->setChecked(true);
    Dialog::joystickTimeoutEdit(*d)->setText("3");

    QSignalSpy finished(d.get(), &QDialog::finished);
    ModalDriver driver;
    QTest::mouseClick(Dialog::saveButton(*d), Qt::LeftButton);
    ASSERT_TRUE(driver.waitForBoxes(1));
    EXPECT_EQ(driver.last().title, "Настройки борта");
    EXPECT_EQ(driver.last().text, "Настройки применены.");
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    EXPECT_EQ(d->result(), QDialog::Accepted);

    const QJsonObject sent = lastSentSettings();
    const QJsonObject want = object(R"({"mode":"fc","protocol":"sbus","serial_port":"/dev/ttyUSB0",
        "baud_rate":100000,"packet_rate":500,"video_device":"/dev/video2","video_format":"H264",
        "rtp_width":1280,"rtp_height":720,"rtp_fps":90,"rtp_bitrate":4000,"failsafe_enabled":false,
        "failsafe_timeout":15,"failsafe_joystick_enabled":true,"failsafe_joystick_timeout":3,
        "wifi_ap_enabled":true})");
    EXPECT_EQ(sent, want);
    // Compact, as the board reads it; and the board stored it.
    const std::string raw = board->control->receivedWithTag("SETS").back().text();
    EXPECT_EQ(raw.find_first_of(" \n"), std::string::npos);
    QJsonObject stored = object(service->settingsDocument());
    EXPECT_EQ(stored.take("version").toString(), "1.0.0");
    EXPECT_EQ(stored, want);
}

// The board refuses what it cannot take; its reason is shown as it is, and
// the edits stay for another try.
TEST_F(SettingsDialogTest, BoardRefusalsAreShownAsText) {
    auto d = open();
    Dialog::bitrateBox(*d)->setEditText("9000");
    ModalDriver driver;
    Dialog::saveButton(*d)->click();
    ASSERT_TRUE(driver.waitForBoxes(1));
    EXPECT_EQ(driver.last().title, "Настройки борта");
    EXPECT_EQ(driver.last().text, "Борт отклонил настройки: rtp_bitrate 9000 is outside the encoder's 1..8000");
    EXPECT_EQ(driver.last().format, Qt::PlainText);
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(Dialog::bitrateBox(*d)->currentText(), "9000");
    EXPECT_TRUE(waitUntil([&] { return Dialog::saveButton(*d)->isEnabled() && !Dialog::busy(*d); }));

    boardSays(*board, "SETX<img src=\"x\"><b>bad</b>");
    ASSERT_TRUE(driver.waitForBoxes(2));
    EXPECT_EQ(driver.last().text, "Борт отклонил настройки: <img src=\"x\"><b>bad</b>");
    EXPECT_EQ(driver.last().format, Qt::PlainText);
    EXPECT_TRUE(d->isVisible());
}

// A typed bitrate or time-out that is no whole number in its range is
// refused in the dialog, and nothing is sent.
TEST_F(SettingsDialogTest, TypedNumbersAreCheckedBeforeSending) {
    const QString bitrateRule = "Битрейт должен быть целым числом от 100 до 50000 кбит/с.";
    const QString failsafeRule =
        "Тайм-аут «При отключении клиента» должен быть целым числом секунд от 0 до 3600 (0 — бесконечно).";
    const QString joystickRule =
        "Тайм-аут «При молчании пульта» должен быть целым числом секунд от 0 до 3600 (0 — бесконечно).";
    const struct {
        QString bitrate, failsafe, joystick;
        QString refusal;  // empty: sent
    } cases[] = {
        {"abc", "2", "0", bitrateRule},      {"", "2", "0", bitrateRule},     {"99", "2", "0", bitrateRule},
        {"50001", "2", "0", bitrateRule},    {"2500x", "2", "0", bitrateRule}, {"2500", "-1", "0", failsafeRule},
        {"2500", "3601", "0", failsafeRule}, {"2500", "1.5", "0", failsafeRule}, {"2500", "", "0", failsafeRule},
        {"2500", "2", "x", joystickRule},    {"100", "0", "3600", ""},          {" 3000 ", "3600", "0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.bitrate + "|" + c.failsafe + "|" + c.joystick).toStdString());
        auto d = open();
        Dialog::bitrateBox(*d)->setEditText(c.bitrate);
        Dialog::failsafeTimeoutEdit(*d)->setText(c.failsafe);
        Dialog::joystickTimeoutEdit(*d)->setText(c.joystick);
        const std::size_t before = count("SETS");
        ModalDriver driver;
        Dialog::saveButton(*d)->click();
        if (c.refusal.isEmpty()) {
            ASSERT_TRUE(waitUntil([&] { return count("SETS") == before + 1; }));
            ASSERT_TRUE(driver.waitForBoxes(1));
            EXPECT_EQ(driver.last().text, "Настройки применены.");
            continue;
        }
        ASSERT_EQ(driver.boxes.size(), 1u);
        EXPECT_EQ(driver.last().title, "Настройки борта");
        EXPECT_EQ(driver.last().text, c.refusal);
        EXPECT_FALSE(Dialog::busy(*d));
        EXPECT_TRUE(d->isVisible());
        // A marker sent now arrives after anything the dialog sent.
        const std::size_t markers = count("BCR");
        link.setActivePeer(board->id);
        link.sendControl("BCR777");
        ASSERT_TRUE(waitUntil([&] { return count("BCR") == markers + 1; }));
        EXPECT_EQ(count("SETS"), before);
        link.setActivePeer(0);
    }
}

// Numbers the operator left as the board's settings filled them in go
// back unchecked, as they came, even when the board sent none (shown as
// "0") or one outside the dialog's ranges; the board decides on them. A
// number the operator changes is still checked.
TEST_F(SettingsDialogTest, UnchangedBoardNumbersGoBackAsTheyCame) {
    QJsonObject doc = object(orvix::test::SettingsService::defaultSettings("1.0.0"));
    doc.remove("rtp_bitrate");
    doc.remove("failsafe_timeout");
    doc["failsafe_joystick_timeout"] = 7200;
    service->setSettingsDocument(QJsonDocument(doc).toJson(QJsonDocument::Compact).toStdString());
    auto d = open();
    EXPECT_EQ(Dialog::bitrateBox(*d)->currentText(), "0");
    EXPECT_EQ(Dialog::failsafeTimeoutEdit(*d)->text(), "0");
    EXPECT_EQ(Dialog::joystickTimeoutEdit(*d)->text(), "7200");
    Dialog::fpsBox(*d)->setCurrentIndex(1);

    const std::size_t before = count("SETS");
    ModalDriver driver;
    Dialog::saveButton(*d)->click();
    ASSERT_TRUE(waitUntil([&] { return count("SETS") == before + 1; }));
    QJsonObject want = object(orvix::test::SettingsService::defaultSettings("1.0.0"));
    want.remove("version");
    want["rtp_fps"] = 60;
    want["rtp_bitrate"] = 0;
    want["failsafe_timeout"] = 0;
    want["failsafe_joystick_timeout"] = 7200;
    EXPECT_EQ(lastSentSettings(), want);
    // The test board takes no bitrate of 0, and says so.
    ASSERT_TRUE(driver.waitForBoxes(1));
    EXPECT_TRUE(driver.last().text.startsWith("Борт отклонил настройки: ")) << driver.last().text.toStdString();
    EXPECT_TRUE(waitUntil([&] { return Dialog::saveButton(*d)->isEnabled() && !Dialog::busy(*d); }));

    // Changed by the operator, out of range: refused in the dialog.
    for (const auto& [edit, typed, refusal] :
         {std::tuple{"bitrate", "20", "Битрейт должен быть целым числом от 100 до 50000 кбит/с."},
          std::tuple{"joystick", "7201", "Тайм-аут «При молчании пульта» должен быть целым числом секунд от 0 до 3600 "
                                         "(0 — бесконечно)."}}) {
        SCOPED_TRACE(edit);
        Dialog::bitrateBox(*d)->setEditText(std::string(edit) == "bitrate" ? typed : "0");
        Dialog::joystickTimeoutEdit(*d)->setText(std::string(edit) == "joystick" ? typed : "7200");
        const std::size_t boxes = driver.boxes.size();
        Dialog::saveButton(*d)->click();
        ASSERT_EQ(driver.boxes.size(), boxes + 1);
        EXPECT_EQ(driver.last().text, refusal);
        EXPECT_FALSE(Dialog::busy(*d));
    }
    // A marker sent now arrives after anything the dialog sent.
    const std::size_t markers = count("BCR");
    link.setActivePeer(board->id);
    link.sendControl("BCR777");
    ASSERT_TRUE(waitUntil([&] { return count("BCR") == markers + 1; }));
    EXPECT_EQ(count("SETS"), before + 1);
    link.setActivePeer(0);
}

// A settings document that does not parse leaves the widgets at their
// empty values, and nothing can be saved from them.
TEST_F(SettingsDialogTest, SaveWaitsForParsedSettings) {
    service->setSettingsDocument("{\"version\": \"2.0\", broken");
    auto d = open();
    EXPECT_EQ(Dialog::boardVersionLabel(*d)->text(), "Версия на борту: неизвестна (старая прошивка)");
    EXPECT_EQ(Dialog::bitrateBox(*d)->currentText(), "0");
    EXPECT_EQ(Dialog::failsafeTimeoutEdit(*d)->text(), "0");
    EXPECT_EQ(Dialog::joystickTimeoutEdit(*d)->text(), "0");
    EXPECT_FALSE(Dialog::failsafeBox(*d)->isChecked());
    EXPECT_FALSE(Dialog::wifiApBox(*d)->isChecked());
    EXPECT_FALSE(Dialog::saveButton(*d)->isEnabled());
    const std::size_t before = count("SETS");
    d->save();
    QTest::keyClick(d.get(), Qt::Key_Return);
    EXPECT_FALSE(Dialog::busy(*d));

    // A sound document later makes it savable.
    service->setSettingsDocument(orvix::test::SettingsService::defaultSettings("2.0"));
    boardSays(*board, QByteArray("SETS") + QByteArray::fromStdString(service->settingsDocument()));
    ASSERT_TRUE(waitUntil([&] { return Dialog::saveButton(*d)->isEnabled(); }));
    EXPECT_EQ(Dialog::boardVersionLabel(*d)->text(), "Версия на борту: 2.0");
    EXPECT_EQ(count("SETS"), before);
}

// Protocol, camera and format changes: what the dependent lists offer and
// which selections survive.
TEST_F(SettingsDialogTest, CascadesAndBaudRates) {
    auto d = open();
    QComboBox* protocol = Dialog::protocolBox(*d);
    QComboBox* baud = Dialog::baudBox(*d);
    baud->setCurrentText("115200");
    const struct {
        int protocolIndex;
        QStringList bauds;
        QString selected;
        bool modeEnabled;
    } protocols[] = {
        {2, {"57600", "115200"}, "115200", false},
        {1, {"100000"}, "100000", false},
        {0, {"115200", "400000", "921600"}, "115200", true},
    };
    for (const auto& p : protocols) {
        protocol->setCurrentIndex(p.protocolIndex);
        EXPECT_EQ(items(baud), p.bauds);
        EXPECT_EQ(baud->currentText(), p.selected);
        EXPECT_EQ(Dialog::modeBox(*d)->isEnabled(), p.modeEnabled);
        EXPECT_TRUE(Dialog::modeLabel(*d)->isEnabled());
        EXPECT_EQ(d->minimumSize(), d->maximumSize());
    }

    // Codes as given: "CRSF" is not "crsf"; a mode other than "tx" is the
    // flight controller; an empty description shows the code.
    QJsonObject options = object(orvix::test::SettingsService::defaultOptions());
    options["protocols"] = QJsonArray{"CRSF", "crsf"};
    options["modes"] = QJsonArray{"tx", "rx", 7};
    Dialog::applyOptions(*d, options);
    EXPECT_EQ(items(Dialog::modeBox(*d)), (QStringList{"Передатчик", "Полётный контроллер", "Полётный контроллер"}));
    protocol->setCurrentIndex(0);
    EXPECT_FALSE(Dialog::modeBox(*d)->isEnabled());
    protocol->setCurrentIndex(1);
    EXPECT_TRUE(Dialog::modeBox(*d)->isEnabled());

    // YUYV on the USB camera, written back as the media type; a selection
    // that the next camera also offers stays.
    Dialog::cameraBox(*d)->setCurrentIndex(0);
    Dialog::formatBox(*d)->setCurrentIndex(1);
    EXPECT_EQ(Dialog::formatBox(*d)->currentText(), "YUYV");
    EXPECT_EQ(items(Dialog::resolutionBox(*d)), QStringList{"640x480"});
    EXPECT_EQ(items(Dialog::fpsBox(*d)), (QStringList{"15", "30"}));
    Dialog::fpsBox(*d)->setCurrentIndex(1);
    EXPECT_EQ(Dialog::currentSettings(*d)["video_format"].toString(), "video/x-raw");
    Dialog::cameraBox(*d)->setCurrentIndex(1);
    EXPECT_EQ(Dialog::currentSettings(*d)["video_format"].toString(), "H264");
    EXPECT_EQ(Dialog::fpsBox(*d)->currentText(), "30");
    Dialog::cameraBox(*d)->setCurrentIndex(0);
    EXPECT_EQ(Dialog::formatBox(*d)->currentData().toString(), "MJPG");
    EXPECT_EQ(Dialog::resolutionBox(*d)->currentText(), "1280x720");
    EXPECT_EQ(Dialog::currentSettings(*d)["video_format"].toString(), "image/jpeg");

    // Options that do not parse empty every list.
    boardSays(*board, "OPTS[1,2]");
    ASSERT_TRUE(waitUntil([&] { return Dialog::cameraBox(*d)->count() == 0; }));
    for (QComboBox* box : {protocol, Dialog::modeBox(*d), Dialog::serialBox(*d), Dialog::packetRateBox(*d),
                           Dialog::formatBox(*d), Dialog::resolutionBox(*d), Dialog::fpsBox(*d)})
        EXPECT_EQ(box->count(), 0);
}

// A rescan refills the lists and puts the board's last settings back.
TEST_F(SettingsDialogTest, RescanRefillsAndRestores) {
    auto d = open();
    QJsonObject found = object(orvix::test::SettingsService::defaultOptions());
    QJsonArray devices = found["video_devices"].toArray();
    devices.append(QJsonObject{{"path", "/dev/video4"}, {"name", "<b>Новая</b> камера"}, {"formats", QJsonArray{}}});
    found["video_devices"] = devices;
    service->setRescanResult(QJsonDocument(found).toJson(QJsonDocument::Compact).toStdString());
    Dialog::bitrateBox(*d)->setEditText("1234");
    Dialog::cameraBox(*d)->setCurrentIndex(1);

    const std::size_t before = count("RSCN");
    QTest::mouseClick(Dialog::rescanButton(*d), Qt::LeftButton);
    EXPECT_FALSE(Dialog::rescanButton(*d)->isEnabled());
    EXPECT_EQ(Dialog::loaderLabel(*d)->text(), "Поиск видеоадаптеров…");
    ASSERT_TRUE(waitUntil([&] { return Dialog::cameraBox(*d)->count() == 3; }));
    EXPECT_EQ(count("RSCN"), before + 1);
    EXPECT_EQ(Dialog::cameraBox(*d)->itemText(2), "<b>Новая</b> камера");
    EXPECT_EQ(Dialog::cameraBox(*d)->currentText(), "USB Camera");
    EXPECT_EQ(Dialog::bitrateBox(*d)->currentText(), "2500");
    EXPECT_TRUE(Dialog::rescanButton(*d)->isEnabled());
    EXPECT_FALSE(Dialog::rescanTimer(*d).isActive());
    EXPECT_FALSE(Dialog::busy(*d));
}

TEST_F(SettingsDialogTest, SwitchingTheAccessPointOffAsksFirst) {
    const struct {
        const char* name;
        bool boardHadItOn;
        QMessageBox::StandardButton answer;
        bool asked;
        bool sent;
    } cases[] = {
        {"on, cancelled", true, QMessageBox::Cancel, true, false},
        {"on, confirmed", true, QMessageBox::Yes, true, true},
        {"off already", false, QMessageBox::Yes, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject doc = object(orvix::test::SettingsService::defaultSettings("1.0.0"));
        doc["wifi_ap_enabled"] = c.boardHadItOn;
        service->setSettingsDocument(QJsonDocument(doc).toJson(QJsonDocument::Compact).toStdString());
        auto d = open();
        Dialog::wifiApBox(*d)->setChecked(false);
        const std::size_t before = count("SETS");
        ModalDriver driver;
        if (c.asked) driver.thenPress(c.answer);
        Dialog::saveButton(*d)->click();
        if (c.asked) {
            ASSERT_GE(driver.boxes.size(), 1u);
            EXPECT_EQ(driver.boxes[0].title, "Выключить WiFi AP?");
            EXPECT_EQ(driver.boxes[0].text,
                      "Можно потерять прямой доступ по WiFi — устройство останется доступным только через "
                      "Ethernet/существующую сеть.\n\nПродолжить?");
            QStringList captions = driver.boxes[0].buttons;
            captions.sort();
            EXPECT_EQ(captions, (QStringList{"Да", "Отмена"}));
        }
        if (!c.sent) {
            EXPECT_TRUE(Dialog::wifiApBox(*d)->isChecked());
            EXPECT_FALSE(Dialog::busy(*d));
            EXPECT_EQ(count("SETS"), before);
            continue;
        }
        ASSERT_TRUE(waitUntil([&] { return count("SETS") == before + 1; }));
        EXPECT_FALSE(lastSentSettings()["wifi_ap_enabled"].toBool());
        EXPECT_TRUE(driver.waitForBoxes(c.asked ? 2 : 1));
    }
}

// Replies from any other board change nothing, whatever their tag.
TEST_F(SettingsDialogTest, OtherBoardsRepliesAreIgnored) {
    LinkBoard& other = addBoard("settings-other", "Чужой");
    ASSERT_TRUE(reach(other));
    auto d = open();
    QSignalSpy finished(d.get(), &QDialog::finished);
    ModalDriver driver;
    for (const char* message : {"OPTS{}", "SETS{\"rtp_bitrate\":1}", "SETO", "SETX no", "RBTO", "UPDXno"})
        boardSays(other, message);
    // A marker from the own board arrives after all of them.
    boardSays(*board, "SETXmarker");
    ASSERT_TRUE(driver.waitForBoxes(1));
    EXPECT_EQ(driver.boxes.size(), 1u);
    EXPECT_EQ(driver.last().text, "Борт отклонил настройки: marker");
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(Dialog::cameraBox(*d)->count(), 2);
    EXPECT_EQ(Dialog::bitrateBox(*d)->currentText(), "2500");
}

// No answer: the fetch gives up and closes, the save and the rescan give
// up and stay. The timers run shortened here; their real lengths are
// checked above.
TEST_F(SettingsDialogTest, TimeOuts) {
    {
        service->setIgnored("GETO", true);
        ModalDriver driver;
        auto d = open(false);
        QSignalSpy finished(d.get(), &QDialog::finished);
        EXPECT_EQ(Dialog::loaderLabel(*d)->text(), "Загрузка настроек…");
        EXPECT_TRUE(Dialog::fetchTimer(*d).isActive());
        Dialog::fetchTimer(*d).setInterval(50);
        ASSERT_TRUE(driver.waitForBoxes(1));
        EXPECT_EQ(driver.last().text, "Борт не ответил на запрос настроек.");
        ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
        EXPECT_EQ(d->result(), QDialog::Rejected);
        service->setIgnored("GETO", false);
    }
    auto d = open();
    ModalDriver driver;
    service->setIgnored("SETS", true);
    Dialog::saveTimer(*d).setInterval(50);
    Dialog::saveButton(*d)->click();
    EXPECT_TRUE(Dialog::busy(*d));
    EXPECT_FALSE(Dialog::saveButton(*d)->isEnabled());
    ASSERT_TRUE(driver.waitForBoxes(1));
    EXPECT_EQ(driver.last().text, "Борт не подтвердил сохранение настроек.");
    EXPECT_FALSE(Dialog::busy(*d));
    EXPECT_TRUE(d->isVisible());

    service->setIgnored("RSCN", true);
    Dialog::rescanTimer(*d).setInterval(50);
    Dialog::rescanButton(*d)->click();
    ASSERT_TRUE(waitUntil([&] { return Dialog::rescanButton(*d)->isEnabled() && !Dialog::busy(*d); }));
    EXPECT_EQ(driver.boxes.size(), 1u);
    EXPECT_TRUE(d->isVisible());
}

// The highest descriptor open in this process now.
int highestDescriptor() {
    int highest = 2;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(dir)) highest = std::max(highest, std::atoi(e->d_name));
        closedir(dir);
    }
    return highest;
}

// Every descriptor the process may have is taken while it lives.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>(highestDescriptor() + 1);
        ok_ = setrlimit(RLIMIT_NOFILE, &tight) == 0;
        for (int fd = dup(0); fd >= 0; fd = dup(0)) taken_.push_back(fd);
    }
    ~DescriptorsExhausted() {
        for (int fd : taken_) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
    std::vector<int> taken_;
};

// Without a board to map to, or without a socket, the dialog says so,
// closes, and sends nothing at all.
TEST_F(SettingsDialogTest, NoRequestWithoutAMappedSocket) {
    enum class Fault { NoBoard, NoSocket };
    for (Fault fault : {Fault::NoBoard, Fault::NoSocket}) {
        SCOPED_TRACE(fault == Fault::NoBoard ? "no board" : "no socket");
        const std::size_t before = board->control->received().size();
        const auto targets = Access::senderTargets(link);
        std::unique_ptr<SettingsDialog> d;
        if (fault == Fault::NoBoard) {
            d = std::make_unique<SettingsDialog>(0, nullptr);
        } else {
            // Every descriptor in use: the socket cannot be made.
            DescriptorsExhausted exhausted;
            ASSERT_TRUE(exhausted.ok());
            d = std::make_unique<SettingsDialog>(board->id, nullptr);
        }
        EXPECT_FALSE(Dialog::saveButton(*d)->isEnabled());
        EXPECT_FALSE(Dialog::rebootButton(*d)->isEnabled());
        ModalDriver driver;
        QSignalSpy finished(d.get(), &QDialog::finished);
        d->open();
        ASSERT_TRUE(driver.waitForBoxes(1));
        EXPECT_EQ(driver.last().title, "Настройки борта");
        EXPECT_TRUE(driver.last().text.startsWith("Нет связи с бортом через локальный мост: "))
            << driver.last().text.toStdString();
        ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
        EXPECT_EQ(d->result(), QDialog::Rejected);
        d.reset();
        EXPECT_EQ(Access::senderTargets(link), targets);
        // A marker through the link arrives after anything the dialog sent.
        link.setActivePeer(board->id);
        link.sendControl("BCR777");
        ASSERT_TRUE(waitUntil([&] { return board->control->received().size() > before; }));
        EXPECT_EQ(board->control->received().size(), before + 1);
        link.setActivePeer(0);
    }
}

// Another user of the machine cannot bind the dialog's port beside it, on
// its address or on every address, even asking to share it: the board's
// replies that the bridge sends there reach the dialog's port alone.
TEST_F(SettingsDialogTest, TheDialogsPortIsNotShared) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind as another user";
    auto d = open();
    const quint16 port = Dialog::port(*d);
    ASSERT_NE(port, 0);
    for (const char* address : {"127.0.0.1", "0.0.0.0"}) {
        SCOPED_TRACE(address);
        const orvix::testing::NobodyProcess sharer(
            QStringLiteral("import socket, sys\n"
                           "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                           "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                           "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)\n"
                           "s.bind((sys.argv[1], int(sys.argv[2])))\n"),
            {QString::fromLatin1(address), QString::number(port)});
        EXPECT_FALSE(sharer.holding());
        EXPECT_NE(sharer.error().find("Address already in use"), std::string::npos) << sharer.error();
    }
}

}  // namespace
}  // namespace tarvex::test
