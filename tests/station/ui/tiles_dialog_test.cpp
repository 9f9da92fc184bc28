// The device list dialog: its frame, the lines it makes of a device list,
// how it is left, the settings button, and the key applied through the
// real link and its key storage.
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "overlay/client/config.h"
#include "station/base/local_ports.h"
#include "station/ui/settings_dialog.h"
#include "station/ui/tiles_dialog.h"
#include "tests/station/link/link_fixture.h"
#include "tests/station/ui/key_change_stage.h"
#include "tests/station/ui/modal_driver.h"
#include "tests/station/ui/tiles_view.h"

namespace tarvex::test {
namespace {

using tiles_test::device;

// Works the device list dialog as an operator would, by clicking its buttons and rows, and then
// reads the widgets and the two results left for its owner, the selected MAC and the request for a
// direct connection. Device lists go in through setDevices() and come back as row texts. The
// settings and key tests run against a started coordinator and link. Both open modal windows from
// inside a click, so a driver has to be in place before that click to record the window and let
// the call return.
QPushButton* button(TilesDialog& d, const QString& text) {
    for (QPushButton* b : d.findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

// Rows in display order, including the placeholder line that stands in for an empty list.
QStringList lines(const TilesDialog& d) {
    QStringList out;
    for (int i = 0; i < d.list->count(); ++i) out.append(d.list->item(i)->text());
    return out;
}

// Adds nothing to LinkFixture but a suite name of its own.
class TilesDialogTest : public LinkFixture {};

TEST_F(TilesDialogTest, Frame) {
    // Stored before the dialog is built, because the key field is checked straight after
    // construction with nothing else to fill it.
    ASSERT_TRUE(OrvixLink::saveKey("0123456789abcdef01"));
    TilesDialog d(nullptr);
    EXPECT_EQ(d.windowTitle(), "Устройства — сеть ORVIX");
    EXPECT_EQ(d.size(), QSize(475, 420));
    EXPECT_EQ(d.keyEdit->text(), "0123456789abcdef01");
    EXPECT_EQ(d.keyEdit->placeholderText(), "18 hex-символов");
    // The stored key is never on screen in clear.
    EXPECT_EQ(d.keyEdit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(d.list->styleSheet(),
              "QListWidget { font-size: 15px; }QListWidget::item { padding: 10px; margin: 2px; border-radius: 6px; }");
    EXPECT_EQ(d.list->cursor().shape(), Qt::PointingHandCursor);
    QStringList labels;
    // Gathers labels at any depth, so the texts are looked up without relying on their order or on
    // which layout holds them.
    for (QLabel* l : d.findChildren<QLabel*>()) labels.append(l->text());
    EXPECT_TRUE(labels.contains("Ключ сети:"));
    EXPECT_TRUE(labels.contains("Выберите устройство для подключения.\nЗанятое устройство подключается в режиме просмотра."));
    auto* box = d.findChild<QDialogButtonBox*>();
    ASSERT_NE(box, nullptr);
    QStringList actions;
    for (QAbstractButton* b : box->buttons())
        if (box->buttonRole(b) == QDialogButtonBox::ActionRole) actions.append(b->text());
    EXPECT_EQ(actions, (QStringList{"Обновить", "⚙ Настройки...", "Подключение по IP..."}));
    EXPECT_NE(box->button(QDialogButtonBox::Close), nullptr);
    EXPECT_NE(button(d, "Подключить сеть"), nullptr);
    // What the owner finds if the dialog is left untouched: no direct connection asked for, and
    // MAC 0 for no device.
    EXPECT_FALSE(d.directRequested);
    EXPECT_EQ(d.selectedMac, 0u);
}

TEST_F(TilesDialogTest, LinesOfADeviceList) {
    // The last argument of device() is the MAC the device is busy with. It is looked up in the
    // same list: 2 finds a nameless entry, while 0x0200000000ee is not listed and becomes another
    // station. With MAC 5 listed twice both rows stay, but the busy line takes the later name.
    // Offline rows are grey, free ones green and busy ones yellow.
    const struct {
        const char* name;
        QList<OrvDevice> given;
        QStringList lines;
        QList<QColor> colours;
    } cases[] = {
        {"order kept, states",
         {device(1, "Выкл", false), device(2, "Свободен", true), device(3, "", true)},
         {"Выкл — оффлайн", "Свободен — в сети", "без имени — в сети"},
         {QColor(150, 150, 150), QColor(108, 197, 112), QColor(108, 197, 112)}},
        {"busy with a listed device, or another station",
         {device(1, "Ровер", true, 2), device(2, "", true), device(3, "Дрон", true, 0x0200000000ee)},
         {"Ровер — занято — без имени (просмотр)", "без имени — в сети", "Дрон — занято — другая станция (просмотр)"},
         {QColor(217, 180, 74), QColor(108, 197, 112), QColor(217, 180, 74)}},
        {"a later entry names the MAC",
         {device(5, "Первый", true), device(6, "Занятый", true, 5), device(5, "Второй", false)},
         {"Первый — в сети", "Занятый — занято — Второй (просмотр)", "Второй — оффлайн"},
         {QColor(108, 197, 112), QColor(217, 180, 74), QColor(150, 150, 150)}},
        {"markup stays text", {device(7, "<b>x</b>", true)}, {"<b>x</b> — в сети"}, {QColor(108, 197, 112)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TilesDialog d(nullptr);
        d.setDevices(c.given);
        EXPECT_EQ(lines(d), c.lines);
        for (int i = 0; i < d.list->count(); ++i) {
            EXPECT_EQ(d.list->item(i)->foreground().color(), c.colours[i]) << i;
            // The row carries its MAC as data because the text cannot identify a device: two
            // nameless free devices would read the same.
            EXPECT_EQ(d.list->item(i)->data(Qt::UserRole).value<quint64>(), c.given[i].mac);
        }
    }
    TilesDialog d(nullptr);
    // Filled first, so that the empty list also has to remove an old row.
    d.setDevices({device(1, "x", true)});
    d.setDevices({});
    EXPECT_EQ(lines(d), QStringList{"Устройства не найдены"});
    // No flags means the placeholder can be neither selected nor activated, which the double click
    // on the empty line in WaysOut relies on.
    EXPECT_EQ(d.list->item(0)->flags(), Qt::NoItemFlags);
}

// Every way out of the dialog, and what it leaves for its owner.
TEST_F(TilesDialogTest, WaysOut) {
    enum class Way { DoubleClickBoard, DoubleClickNothing, ClickThenDirect, Close, Escape };
    const struct {
        const char* name;
        Way way;
        // When this is false the result column is not compared, so its 0 is just a filler.
        bool finished;
        int result;
        quint64 selected;
        bool direct;
    } cases[] = {
        {"double click a board", Way::DoubleClickBoard, true, QDialog::Accepted, 0x020000000052, false},
        {"double click the empty line", Way::DoubleClickNothing, false, 0, 0, false},
        {"click, then connect by IP", Way::ClickThenDirect, true, QDialog::Rejected, 0x020000000051, true},
        {"close", Way::Close, true, QDialog::Rejected, 0, false},
        {"escape", Way::Escape, true, QDialog::Rejected, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TilesDialog d(nullptr);
        // An empty list leaves the placeholder in row 0, the row that case double clicks. Board B
        // is offline on purpose: a double click accepts the dialog for it all the same.
        d.setDevices(c.way == Way::DoubleClickNothing
                         ? QList<OrvDevice>{}
                         : QList<OrvDevice>{device(0x020000000051, "A", true), device(0x020000000052, "B", false)});
        d.show();
        // The clicks below need a window on screen with its rows laid out, since the row positions
        // are taken from the view.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&d, 30000));
        QSignalSpy finished(&d, &QDialog::finished);
        // The point is in viewport coordinates, so the mouse events go to the viewport and not to
        // the list itself.
        const auto itemPoint = [&](int row) { return d.list->visualItemRect(d.list->item(row)).center(); };
        // A double click as the mouse makes it: a click, then the second press.
        const auto doubleClick = [&](int row) {
            QTest::mouseClick(d.list->viewport(), Qt::LeftButton, {}, itemPoint(row));
            QTest::mouseDClick(d.list->viewport(), Qt::LeftButton, {}, itemPoint(row));
        };
        switch (c.way) {
        case Way::DoubleClickBoard:
            doubleClick(1);
            break;
        case Way::DoubleClickNothing:
            doubleClick(0);
            break;
        case Way::ClickThenDirect:
            QTest::mouseClick(d.list->viewport(), Qt::LeftButton, {}, itemPoint(0));
            // Leaves by rejection with the clicked MAC still set, so the result and the MAC do not
            // show what was chosen; the direct flag is what sets this way out apart from Close.
            button(d, "Подключение по IP...")->click();
            break;
        case Way::Close: d.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close)->click(); break;
        case Way::Escape: QTest::keyClick(&d, Qt::Key_Escape); break;
        }
        // Exactly one signal, even for the double click, whose first click must not close the
        // dialog by itself.
        EXPECT_EQ(finished.count(), c.finished ? 1 : 0);
        if (c.finished) {
            EXPECT_EQ(d.result(), c.result);
        }
        EXPECT_EQ(d.selectedMac, c.selected);
        EXPECT_EQ(d.directRequested, c.direct);
    }
}

// Without a selection the settings button explains; with one it opens the
// board's settings dialog.
TEST_F(TilesDialogTest, SettingsButton) {
    startCoordinator();
    ASSERT_TRUE(startLink());
    LinkBoard& board = addBoard("tiles-dialog-board", "Ровер");
    // Created before the request, so a quick answer cannot be missed. More than one list may
    // arrive, and the latest is used.
    QSignalSpy lists(&link, &OrvixLink::devicesReceived);
    link.requestDirectory();
    ASSERT_TRUE(waitUntil([&] { return lists.count() >= 1; }));

    TilesDialog d(nullptr);
    d.setDevices(lists.last()[0].value<QList<OrvDevice>>());
    // Has to exist before the click, which comes back only once the message box is closed.
    ModalDriver driver;
    button(d, "⚙ Настройки...")->click();
    ASSERT_EQ(driver.boxes.size(), 1u);
    EXPECT_EQ(driver.last().title, "Настройки борта");
    EXPECT_EQ(driver.last().text, "Сначала выберите устройство в списке.");
    EXPECT_EQ(driver.last().icon, QMessageBox::Information);

    // Calls the handler directly, so the dialog need not be shown.
    d.onItemClicked(d.list->item(0));
    ASSERT_EQ(d.selectedMac, board.id);
    QString opened;
    // Runs while the settings dialog is open: the title is read there and the dialog rejected so
    // that the click can return. If no such dialog opens, the title stays empty and the comparison
    // fails.
    driver.then([&](QWidget* w) {
        if (auto* settings = qobject_cast<SettingsDialog*>(w)) {
            opened = settings->windowTitle();
            settings->reject();
        }
    });
    button(d, "⚙ Настройки...")->click();
    EXPECT_EQ(opened, "Настройки борта: Ровер");
}

// The key applied from the key row: what is started and stored, and the
// boxes the operator sees.
TEST_F(TilesDialogTest, ApplyKey) {
    startCoordinator();
    ASSERT_TRUE(startLink());
    using Outcome = KeyOutcome;
    const QString key = QString::fromStdString(coordinator->networkKey());
    // The same hex digits in capitals, so a later loadKey() tells by case whether the old text is
    // still stored or the typed one has replaced it.
    const QString previous = key.toUpper();
    // The third row adds spaces around the key, and its check expects the stored text without
    // them.
    const struct {
        const char* name;
        QString typed;
        Outcome outcome;
    } cases[] = {
        {"not a key", "zz", Outcome::Invalid},
        {"the link cannot start", key, Outcome::StartFails},
        {"started and stored", " " + key + "  ", Outcome::Stored},
        {"started, the blob cannot be written", key, Outcome::NotStored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives until the end of the round, so a port the staging binds to it stays taken while
        // the key is applied.
        QUdpSocket bridgeTaken;
        ASSERT_TRUE(stageKeyCase(c.outcome, previous, link, [this] { return startLink(); }, bridgeTaken));
        TilesDialog d(nullptr);
        // In the last case the stored key cannot be read back either, so the field starts empty.
        EXPECT_EQ(d.keyEdit->text(), c.outcome == Outcome::NotStored ? QString() : previous);
        // Gives the list a row that must survive every outcome, as applying a key does not clear
        // the devices.
        d.setDevices({device(9, "Оставшийся", true)});
        d.keyEdit->setText(c.typed);
        ModalDriver driver;
        button(d, "Подключить сеть")->click();
        EXPECT_EQ(lines(d), QStringList{"Оставшийся — в сети"});
        switch (c.outcome) {
        case Outcome::Invalid:
            ASSERT_EQ(driver.boxes.size(), 1u);
            EXPECT_EQ(driver.last().title, "Подключение");
            EXPECT_EQ(driver.last().text, "Неверный ключ подключения");
            EXPECT_EQ(driver.last().buttons, QStringList{"ОК"});
            // A refused key must leave the earlier one stored, and the same holds below when the
            // link fails to start.
            EXPECT_EQ(OrvixLink::loadKey(), previous);
            break;
        case Outcome::StartFails:
            ASSERT_EQ(driver.boxes.size(), 1u);
            EXPECT_EQ(driver.last().title, "Подключение");
            // Only the start of the message is fixed here, so the rest may vary with the failure.
            EXPECT_TRUE(driver.last().text.startsWith("Не удалось подключиться: не удалось занять UDP-порт"))
                << driver.last().text.toStdString();
            EXPECT_EQ(driver.last().buttons, QStringList{"ОК"});
            EXPECT_EQ(OrvixLink::loadKey(), previous);
            break;
        case Outcome::Stored:
            EXPECT_TRUE(driver.boxes.empty());
            EXPECT_EQ(OrvixLink::loadKey(), key);
            // The click returns before the connection is up, so it is waited for.
            EXPECT_TRUE(waitUntil([&] { return link.isConnected(); }));
            break;
        case Outcome::NotStored:
            ASSERT_EQ(driver.boxes.size(), 1u);
            EXPECT_TRUE(driver.last().text.startsWith("Сеть подключена, но ключ подключения не сохранён"));
            // A failed write does not undo the start: the operator is warned, and the link still
            // connects.
            EXPECT_TRUE(waitUntil([&] { return link.isConnected(); }));
            break;
        }
        // Checked after every outcome. Ignoring case makes one search cover both the typed key and
        // the earlier one in capitals.
        EXPECT_FALSE(logLines().join('\n').contains(key, Qt::CaseInsensitive));
    }
    // Clears away a directory standing at the key's path so that it does not outlast the test; it
    // does nothing if there is none.
    QDir(keyBlobPath()).removeRecursively();
}

}  // namespace
}  // namespace tarvex::test
