/*
 * Lists the boards of the network and lets the user pick one, open its settings or apply another
 * network key. setDevices stores each board's MAC in its list item, a click copies it to
 * selectedMac, and a double click or the settings button acts on that value, with 0 meaning that
 * nothing is chosen. The dialog does not fetch the list itself: the refresh button only asks
 * OrvixLink for the directory, and the lines change when setDevices is called.
 */
#include "station/ui/tiles_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "station/link/orvix_link.h"
#include "station/ui/message_box.h"
#include "station/ui/settings_dialog.h"
#include "station/ui/tiles_key.h"

namespace {

// Serves both a device's own line and the name of whoever keeps another device busy, so an unnamed
// device reads the same in both places.
QString displayName(const OrvDevice& d) { return d.name.isEmpty() ? QStringLiteral("без имени") : d.name; }

}  // namespace

TilesDialog::TilesDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Устройства — сеть ORVIX"));
    resize(475, 420);
    auto* column = new QVBoxLayout(this);

    auto* keyRow = new QHBoxLayout;
    keyRow->addWidget(new QLabel(QStringLiteral("Ключ сети:"), this));
    keyEdit = new QLineEdit(this);
    keyEdit->setPlaceholderText(QStringLiteral("18 hex-символов"));
    // The network key admits anyone to the network: never on screen in the
    // clear, and kept away from input-method history.
    keyEdit->setEchoMode(QLineEdit::Password);
    keyEdit->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    keyEdit->setText(OrvixLink::loadKey());
    keyRow->addWidget(keyEdit, 1);
    auto* applyKey = new QPushButton(QStringLiteral("Подключить сеть"), this);
    keyRow->addWidget(applyKey);
    column->addLayout(keyRow);

    list = new QListWidget(this);
    list->setCursor(Qt::PointingHandCursor);
    list->setStyleSheet(QStringLiteral(
        "QListWidget { font-size: 15px; }QListWidget::item { padding: 10px; margin: 2px; border-radius: 6px; }"));
    column->addWidget(list, 1);

    auto* hint = new QLabel(
        QStringLiteral("Выберите устройство для подключения.\nЗанятое устройство подключается в режиме просмотра."), this);
    hint->setStyleSheet(QStringLiteral("color: #888;"));
    column->addWidget(hint);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    QPushButton* refresh = buttons->addButton(QStringLiteral("Обновить"), QDialogButtonBox::ActionRole);
    QPushButton* settings = buttons->addButton(QStringLiteral("⚙ Настройки..."), QDialogButtonBox::ActionRole);
    QPushButton* direct = buttons->addButton(QStringLiteral("Подключение по IP..."), QDialogButtonBox::ActionRole);
    column->addWidget(buttons);

    connect(applyKey, &QPushButton::clicked, this, &TilesDialog::onSaveKey);
    // Connected before requestDirectory, so one press first retries the link's start and then asks
    // for the directory.
    connect(refresh, &QPushButton::clicked, OrvixLink::instance(), &OrvixLink::retryStart);
    connect(refresh, &QPushButton::clicked, OrvixLink::instance(), &OrvixLink::requestDirectory);
    connect(settings, &QPushButton::clicked, this, &TilesDialog::openSettings);
    connect(direct, &QPushButton::clicked, this, [this] {
        // Close rejects the dialog too; this flag is how the owner tells the two apart, so it is
        // set before exec can return.
        directRequested = true;
        reject();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(list, &QListWidget::itemClicked, this, &TilesDialog::onItemClicked);
    connect(list, &QListWidget::itemDoubleClicked, this, &TilesDialog::onItemDoubleClicked);
}

// Names are gathered in a first pass because a busy device may be held by one that stands later in
// the list. A holder that is not listed shows as "другая станция". Offline is tested first, so an
// offline device never shows as busy, whatever its busyMac. Clearing the list leaves selectedMac
// alone: the MAC clicked earlier stays chosen until the next click.
void TilesDialog::setDevices(const QList<OrvDevice>& devices) {
    list->clear();
    QHash<quint64, QString> names;
    for (const OrvDevice& d : devices) names.insert(d.mac, displayName(d));
    for (const OrvDevice& d : devices) {
        QString state;
        QColor colour;
        if (!d.online) {
            state = QStringLiteral("оффлайн");
            colour = QColor(150, 150, 150);
        } else if (d.busyMac != 0) {
            state = QStringLiteral("занято — %1 (просмотр)")
                        .arg(names.value(d.busyMac, QStringLiteral("другая станция")));
            colour = QColor(217, 180, 74);
        } else {
            state = QStringLiteral("в сети");
            colour = QColor(108, 197, 112);
        }
        // A list item shows its text as it is, never as markup.
        auto* item = new QListWidgetItem(QStringLiteral("%1 — %2").arg(displayName(d), state), list);
        item->setForeground(colour);
        item->setData(Qt::UserRole, QVariant::fromValue<quint64>(d.mac));
    }
    if (list->count() == 0) {
        auto* none = new QListWidgetItem(QStringLiteral("Устройства не найдены"), list);
        // Without flags the line can be neither selected nor activated, and it carries no MAC.
        none->setFlags(Qt::NoItemFlags);
    }
}

void TilesDialog::onItemClicked(QListWidgetItem* item) {
    // An item without stored data yields an empty QVariant, which converts to 0, the same as no
    // item.
    selectedMac = item != nullptr ? item->data(Qt::UserRole).value<quint64>() : 0;
}

void TilesDialog::onItemDoubleClicked(QListWidgetItem* item) {
    // Sets selectedMac first, so the dialog is accepted with the MAC of the very item that was
    // double-clicked.
    onItemClicked(item);
    if (selectedMac != 0) accept();
}

void TilesDialog::openSettings() {
    if (selectedMac == 0) {
        plainNotice(this, QMessageBox::Information, QStringLiteral("Настройки борта"),
                    QStringLiteral("Сначала выберите устройство в списке."));
        return;
    }
    // Opened on top of this dialog, which stays open and keeps its selection when the settings are
    // closed.
    SettingsDialog settings(selectedMac, this);
    settings.exec();
}

void TilesDialog::onSaveKey() {
    QString error;
    // Only Failed needs a notice here: applyNetworkKey itself reports an invalid key and a key
    // that could not be stored. On Failed the old link has already been stopped, while the stored
    // key is untouched. Trimming drops blanks picked up around a pasted key.
    if (applyNetworkKey(this, keyEdit->text().trimmed(), error) == KeyChange::Failed) {
        ruNotice(this, QMessageBox::Warning, QStringLiteral("Подключение"),
                 QStringLiteral("Не удалось подключиться: %1").arg(error));
    }
}
