// The dialog's frame: its layout and dark look, the loader overlay, the
// socket to the bridge and the way out.
#include "station/ui/settings_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

#include "station/base/local_ports.h"
#include "station/link/orvix_link.h"
#include "station/ui/message_box.h"
#include "station/ui/settings_messages.h"
#include "station/update/update_manager.h"

namespace {

// Rules with "#" match object names and outweigh the general rules for the same widget type. The
// names must agree with the setObjectName() calls below; a mismatch gives no error, the widget
// just falls back to the general look.
const char* const kDialogStyle =
    "QDialog { background: #1e2129; }"
    "QLabel { color: #e6e6e6; font-size: 13px; background: transparent; border: none; }"
    "QComboBox, QLineEdit { background: #2a2e38; color: #e6e6e6; border: 1px solid #3a3f4c; border-radius: 6px; "
    "padding: 6px 8px; font-size: 13px; }"
    "QComboBox:hover, QLineEdit:hover { border: 1px solid #4a5160; }"
    "QComboBox::drop-down { width: 26px; border: none; }"
    // Style sheets draw no triangles from borders: the arrow is an image,
    // centred in the drop-down, which puts it 9 from the box's right edge.
    "QComboBox::down-arrow { image: url(:/settings/combo_arrow.png); border: none; margin: 0px; width: 10px; "
    "height: 6px; }"
    "QComboBox QAbstractItemView { background: #2a2e38; color: #e6e6e6; selection-background-color: #3d4452; }"
    "QCheckBox { color: #e6e6e6; spacing: 8px; }"
    // The box itself, drawn here so that an unchecked one shows its frame on
    // the dark background.
    "QCheckBox::indicator { width: 16px; height: 16px; border: 1px solid #7a8294; border-radius: 4px; "
    "background: #2a2e38; }"
    "QCheckBox::indicator:hover { border: 1px solid #9aa0aa; }"
    "QCheckBox::indicator:checked { background: #2f6fd0; border: 1px solid #2f6fd0; "
    "image: url(:/settings/check_mark.png); }"
    "QCheckBox::indicator:disabled { border: 1px solid #3a3f4c; }"
    "QPushButton { background: #343b48; color: #e6e6e6; border: none; border-radius: 6px; padding: 8px 16px; "
    "font-size: 13px; }"
    "QPushButton:hover { background: #414958; }"
    "QPushButton:disabled { color: #777; }"
    "QPushButton#rescanButton { background: rgba(255,255,255,20); border: none; border-radius: 0px; "
    "padding: 0px; min-width: 30px; max-width: 30px; font-size: 16px; }"
    "QPushButton#rescanButton:hover { background: rgba(255,255,255,45); }"
    "QPushButton#rescanButton:disabled { color: #777; }"
    "QPushButton#rebootButton { background: #7a3b34; color: #e6e6e6; border-radius: 6px; padding: 8px 16px; }"
    "QPushButton#rebootButton:hover { background: #8d463e; }"
    "QPushButton#rebootButton:disabled { background: #3a3f4c; color: #777; }"
    "QPushButton#saveButton { background: #2f6fd0; color: white; border-radius: 6px; padding: 8px 18px; }"
    "QPushButton#saveButton:hover { background: #3b7de0; }"
    "QPushButton#saveButton:disabled { background: #3a3f4c; color: #777; }"
    "QFrame#separator { background: #3a3f4c; border: none; }"
    "QScrollArea#content, QWidget#contentPage { background: transparent; border: none; }"
    "QScrollBar:vertical { background: #1e2129; width: 12px; margin: 0px; }"
    "QScrollBar::handle:vertical { background: #3a3f4c; border-radius: 6px; min-height: 30px; }"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }"
    "QWidget#overlay { background: rgba(18, 20, 26, 205); }"
    "QWidget#loaderCard { background: #262b36; border: 1px solid #3a3f4c; border-radius: 12px; }"
    "QLabel#loaderLabel { color: #e6e6e6; font-size: 13px; background: transparent; }";

// The title bar and frame the window system puts around the dialog, kept
// free above and below it on the screen.
constexpr int kWindowFrameReserve = 48;

// A scroll area that asks for its whole page: the dialog bounds it by the
// screen, not Qt's default of a few dozen lines.
class ContentScroll : public QScrollArea {
public:
    // The page is stretched to the viewport. With the horizontal bar off, anything wider than the
    // viewport could not be scrolled to, so the dialog has to be made wide enough.
    explicit ContentScroll(QWidget* parent) : QScrollArea(parent) {
        setWidgetResizable(true);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
    QSize sizeHint() const override {
        const int frame = 2 * frameWidth();
        return (widget() != nullptr ? widget()->sizeHint() : QSize()) + QSize(frame, frame);
    }
};

// The title goes into markup unescaped, so pass fixed texts here and use plainLabel() for text
// from outside.
QLabel* sectionLabel(const QString& title, QWidget* parent) {
    auto* label = new QLabel(QStringLiteral("<b>%1</b>").arg(title), parent);
    label->setTextFormat(Qt::RichText);
    return label;
}

QComboBox* plainBox(QWidget* parent) {
    auto* box = new QComboBox(parent);
    box->setEditable(false);
    return box;
}

// The line is the widget's background, coloured by the style rule for its name, so the frame's own
// drawing is switched off.
QFrame* separator(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setObjectName(QStringLiteral("separator"));
    line->setFrameShape(QFrame::NoFrame);
    line->setFixedHeight(1);
    return line;
}

// Wrapping lets a long note add height instead of width. The style is set on the label itself and
// so wins over the dialog's QLabel rule.
QLabel* smallNote(const QString& text, const QString& style, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setStyleSheet(style);
    return label;
}

// Version texts come from the board and the update host: never markup.
QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

namespace boardmsg {

// Drops the leading tag and parses the rest. Broken JSON, an empty payload or a top-level array
// gives an empty object with ok false; a valid "{}" gives an empty object with ok true, so callers
// that care about the difference must pass ok.
QJsonObject payloadObject(const QByteArray& raw, bool* ok) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(raw.mid(kTagSize), &error);
    const bool parsed = error.error == QJsonParseError::NoError && doc.isObject();
    if (ok) *ok = parsed;
    return parsed ? doc.object() : QJsonObject();
}

// A message that is only a tag gives an empty string, and bytes that are not valid UTF-8 become
// replacement characters.
QString payloadText(const QByteArray& raw) { return QString::fromUtf8(raw.mid(kTagSize)); }

}  // namespace boardmsg

// The order matters: widgets first, then the style, timers and connections that refer to them, and
// the socket last, because fetch() sends the first request and its reply, timeout and loader need
// the rest in place.
SettingsDialog::SettingsDialog(quint64 boardMac, QWidget* parent) : QDialog(parent), mac(boardMac) {
    OrvixLink* link = OrvixLink::instance();
    const QString name = link->deviceName(mac);
    setWindowTitle(name.isEmpty() ? QStringLiteral("Настройки борта") : QStringLiteral("Настройки борта: %1").arg(name));
    setMinimumSize(480, 560);
    buildLayout();
    buildLoader();
    // Set once every widget has its object name, so that the rules by name
    // (Save, reboot, rescan, the loader) are the ones each widget is
    // polished with.
    setStyleSheet(QString::fromUtf8(kDialogStyle));

    // The poll timer repeats for as long as an update runs. The other four are single-shot, each
    // bounding the wait for one kind of answer.
    pollTimer.setInterval(boardmsg::kPollIntervalMs);
    rebootTimer.setSingleShot(true);
    rebootTimer.setInterval(boardmsg::kRebootTimeoutMs);
    saveTimer.setSingleShot(true);
    saveTimer.setInterval(boardmsg::kSaveTimeoutMs);
    fetchTimer.setSingleShot(true);
    fetchTimer.setInterval(boardmsg::kFetchTimeoutMs);
    rescanTimer.setSingleShot(true);
    rescanTimer.setInterval(boardmsg::kRescanTimeoutMs);

    connect(rebootButton, &QPushButton::clicked, this, &SettingsDialog::onRebootClicked);
    connect(&rebootTimer, &QTimer::timeout, this, &SettingsDialog::onRebootTimeout);
    // The dialog stays open with the user's entries, so saving can be tried again.
    connect(&saveTimer, &QTimer::timeout, this, [this] {
        setBusy(false);
        plainNotice(this, QMessageBox::Warning, QStringLiteral("Настройки борта"),
                    QStringLiteral("Борт не подтвердил сохранение настроек."));
    });
    // Without the board's settings there is nothing to edit, so this time-out closes the dialog,
    // unlike the one for saving.
    connect(&fetchTimer, &QTimer::timeout, this, [this] {
        setBusy(false);
        plainNotice(this, QMessageBox::Warning, QStringLiteral("Настройки борта"),
                    QStringLiteral("Борт не ответил на запрос настроек."));
        reject();
    });
    // A rescan without an answer ends quietly and just gives the controls back.
    connect(&rescanTimer, &QTimer::timeout, this, [this] {
        rescanButton->setEnabled(true);
        setBusy(false);
    });
    connect(protocolBox, &QComboBox::currentIndexChanged, this, &SettingsDialog::onProtocolChanged);
    connect(cameraBox, &QComboBox::currentIndexChanged, this, &SettingsDialog::onDeviceChanged);
    connect(formatBox, &QComboBox::currentIndexChanged, this, &SettingsDialog::onFormatChanged);
    connect(resolutionBox, &QComboBox::currentIndexChanged, this, &SettingsDialog::onResolutionChanged);
    connect(rescanButton, &QPushButton::clicked, this, &SettingsDialog::onRescanClicked);
    connect(link, &OrvixLink::controlDatagramReceived, this, &SettingsDialog::onControlReply);
    network = new QNetworkAccessManager(this);
    connect(checkUpdateButton, &QPushButton::clicked, this, &SettingsDialog::onCheckUpdateClicked);
    connect(updateButton, &QPushButton::clicked, this, &SettingsDialog::onUpdateApplyClicked);
    connect(&pollTimer, &QTimer::timeout, this, &SettingsDialog::onPollTick);

    // No request may leave from a port the bridge would send to another
    // board: without a bound and mapped socket the dialog stays mute. The
    // port is the dialog's alone: the bridge sends the board's replies to
    // it, and no other program may bind it too and read them.
    if (mac == 0) {
        refuseUnready(QStringLiteral("борт не указан"));
    } else if (!socket.bind(QHostAddress(QHostAddress::LocalHost), 0, QAbstractSocket::DontShareAddress)) {
        refuseUnready(socket.errorString());
    } else {
        // The mapping must exist before fetch() sends anything, since the bridge picks the board
        // by the sender's port. socketReady then opens sendRequest().
        link->setSenderTarget(socket.localPort(), mac);
        socketReady = true;
        fetch();
    }
    // Done last, on the ready path and on the refused one, once the style and contents that decide
    // the size are in place.
    fixSizeToScreen();
}

SettingsDialog::~SettingsDialog() {
    // Sets the port's target to 0, the value the constructor refuses as a board. The socket member
    // is destroyed after this body, so the port is still the dialog's own at this point and cannot
    // yet belong to another program.
    if (socketReady) OrvixLink::instance()->setSenderTarget(socket.localPort(), 0);
}

bool SettingsDialog::isNewerVersion(const QString& candidate, const QString& current) {
    return UpdateManager::isNewer(candidate, current);
}

// Builds the widgets the other methods use through members. Many are created with the dialog as
// parent, but adding their layout to the page's column moves them into the page, so they scroll
// with it and are deleted with it.
void SettingsDialog::buildLayout() {
    // Everything but the button box scrolls, so that Save and Cancel stay in
    // sight on a screen shorter than the dialog's content.
    auto* outer = new QVBoxLayout(this);
    contentScroll = new ContentScroll(this);
    contentScroll->setObjectName(QStringLiteral("content"));
    auto* page = new QWidget(contentScroll);
    page->setObjectName(QStringLiteral("contentPage"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);

    controlForm = new QFormLayout;
    controlForm->addRow(sectionLabel(QStringLiteral("Управление"), this));
    protocolBox = plainBox(this);
    controlForm->addRow(QStringLiteral("Протокол:"), protocolBox);
    modeLabel = new QLabel(QStringLiteral("Режим:"), this);
    modeBox = plainBox(this);
    controlForm->addRow(modeLabel, modeBox);
    serialBox = plainBox(this);
    controlForm->addRow(QStringLiteral("UART порт:"), serialBox);
    baudBox = plainBox(this);
    controlForm->addRow(QStringLiteral("Скорость:"), baudBox);
    packetRateBox = plainBox(this);
    controlForm->addRow(QStringLiteral("Частота пакетов (Гц):"), packetRateBox);
    column->addLayout(controlForm);

    auto* videoForm = new QFormLayout;
    videoForm->addRow(sectionLabel(QStringLiteral("Видео"), this));
    // A form row takes one field, so the camera list and the rescan button share a wrapper widget.
    // The stretch of 1 gives spare width to the list, while the button keeps its 30 pixels.
    auto* cameraRow = new QWidget(this);
    auto* cameraLine = new QHBoxLayout(cameraRow);
    cameraLine->setContentsMargins(0, 0, 0, 0);
    cameraLine->setSpacing(6);
    cameraBox = plainBox(cameraRow);
    cameraBox->setMinimumWidth(400);
    rescanButton = new QPushButton(QStringLiteral("⟳"), cameraRow);
    rescanButton->setObjectName(QStringLiteral("rescanButton"));
    rescanButton->setToolTip(QStringLiteral("Пересканировать видеоадаптеры"));
    rescanButton->setFixedSize(30, 30);
    cameraLine->addWidget(cameraBox, 1);
    cameraLine->addWidget(rescanButton);
    videoForm->addRow(QStringLiteral("Камера:"), cameraRow);
    formatBox = plainBox(this);
    videoForm->addRow(QStringLiteral("Формат:"), formatBox);
    resolutionBox = plainBox(this);
    videoForm->addRow(QStringLiteral("Разрешение:"), resolutionBox);
    fpsBox = plainBox(this);
    videoForm->addRow(QStringLiteral("Кадров/с:"), fpsBox);
    // Unlike the lists made by plainBox(), this one is editable: the six entries are suggestions
    // and the user may type another value, so its text cannot be assumed to be one of them.
    bitrateBox = new QComboBox(this);
    bitrateBox->setEditable(true);
    bitrateBox->addItems({QStringLiteral("500"), QStringLiteral("1000"), QStringLiteral("1500"),
                          QStringLiteral("2000"), QStringLiteral("2500"), QStringLiteral("3000")});
    videoForm->addRow(QStringLiteral("Битрейт (кбит/с):"), bitrateBox);
    column->addLayout(videoForm);

    auto* failsafeForm = new QFormLayout;
    failsafeForm->addRow(sectionLabel(QStringLiteral("Failsafe"), this));
    failsafeBox = new QCheckBox(QStringLiteral("При отключении клиента"), this);
    failsafeTimeoutEdit = new QLineEdit(this);
    failsafeTimeoutEdit->setPlaceholderText(QStringLiteral("сек, 0 — бесконечно"));
    // The check box stands in the form's label column, which puts each time-out field beside the
    // switch it belongs to.
    failsafeForm->addRow(failsafeBox, failsafeTimeoutEdit);
    joystickFailsafeBox = new QCheckBox(QStringLiteral("При молчании пульта"), this);
    joystickTimeoutEdit = new QLineEdit(this);
    joystickTimeoutEdit->setPlaceholderText(QStringLiteral("сек, 0 — бесконечно"));
    failsafeForm->addRow(joystickFailsafeBox, joystickTimeoutEdit);
    column->addLayout(failsafeForm);

    column->addSpacing(16);
    column->addWidget(separator(this));
    column->addSpacing(16);

    auto* wifiForm = new QFormLayout;
    wifiApBox = new QCheckBox(QStringLiteral("Точка доступа WiFi борта"), this);
    wifiForm->addRow(wifiApBox);
    wifiForm->addRow(smallNote(
        QStringLiteral("⚠ Внимание: при выключении точки доступа можно потерять прямой доступ по WiFi — устройство "
                       "останется доступным только через Ethernet/существующую сеть. При потере связи — подключитесь "
                       "по кабелю и включите точку доступа снова."),
        QStringLiteral("color: #c0392b; font-size: 11px;"), this));
    column->addLayout(wifiForm);

    column->addSpacing(16);
    column->addWidget(separator(this));
    column->addSpacing(16);

    auto* updateForm = new QFormLayout;
    auto* updateRow = new QWidget(this);
    auto* updateLine = new QHBoxLayout(updateRow);
    updateLine->setContentsMargins(0, 0, 0, 0);
    updateLine->setSpacing(12);
    auto* versions = new QVBoxLayout;
    versions->setSpacing(6);
    // Starts as unknown because no reply has arrived yet, and is made with plainLabel() because
    // the text that replaces it comes from the board.
    boardVersionLabel = plainLabel(QStringLiteral("Версия на борту: неизвестна"), updateRow);
    availableVersionLabel = plainLabel(QStringLiteral("Доступная версия: не проверена"), updateRow);
    versions->addWidget(boardVersionLabel);
    versions->addWidget(availableVersionLabel);
    updateLine->addLayout(versions);
    updateLine->addStretch();
    auto* updateButtons = new QHBoxLayout;
    updateButtons->setSpacing(8);
    checkUpdateButton = new QPushButton(QStringLiteral("Проверить обновления"), updateRow);
    updateButton = new QPushButton(QStringLiteral("Обновить"), updateRow);
    // Stays off until onManifestReply() has an offer to install.
    updateButton->setEnabled(false);
    updateButtons->addWidget(checkUpdateButton);
    updateButtons->addWidget(updateButton);
    updateLine->addLayout(updateButtons);
    updateLine->setAlignment(updateButtons, Qt::AlignVCenter);
    updateForm->addRow(updateRow);
    updateForm->addRow(smallNote(QStringLiteral("Борт скачает пакет обновления с сервера и перезапустится — на "
                                                "несколько секунд прервётся связь и видеопоток."),
                                 QStringLiteral("color: #9aa0aa; font-size: 11px;"), this));
    column->addLayout(updateForm);

    auto* rebootRow = new QHBoxLayout;
    rebootRow->setSpacing(8);
    rebootButton = new QPushButton(QStringLiteral("Перезагрузить борт"), this);
    rebootButton->setObjectName(QStringLiteral("rebootButton"));
    rebootRow->addWidget(rebootButton);
    rebootRow->addStretch();
    column->addLayout(rebootRow);
    // Called once the page has its layout and contents, as QScrollArea requires for the page to be
    // sized properly. The scroll area owns the page from here on.
    contentScroll->setWidget(page);
    outer->addWidget(contentScroll, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    saveButton = buttons->button(QDialogButtonBox::Save);
    saveButton->setObjectName(QStringLiteral("saveButton"));
    saveButton->setText(QStringLiteral("Сохранить"));
    // Nothing may be saved before the board's settings are known.
    saveButton->setEnabled(false);
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Отмена"));
    // Connected to save() and not to accept(), so pressing Save does not close the dialog by
    // itself. Cancel goes through the overridden reject(), which refuses while an update runs.
    connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::save);
    connect(buttons, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);
    outer->addWidget(buttons);
}

// Fixes the dialog at its preferred size, cut to the screen's height. With 1040 pixels available
// the room is 992: content 900 high keeps its size, while content 1100 high is cut to 992 and
// scrolls. Call it again after a change that alters how much room the page needs.
void SettingsDialog::fixSizeToScreen() {
    // The scroll area does not pass its page's new size on by itself.
    contentScroll->updateGeometry();
    QSize size = sizeHint();
    // Without a screen there is nothing to measure against, and the preferred size is used as it
    // is.
    if (const QScreen* shown = screen()) {
        const int room = shown->availableGeometry().height() - kWindowFrameReserve;
        if (size.height() > room) {
            size.setHeight(std::max(room, 0));
            // The vertical bar that now appears takes its width from the page, and with the
            // horizontal bar off the page's right edge would be cut. The dialog is widened by the
            // same amount.
            size.rwidth() += contentScroll->verticalScrollBar()->sizeHint().width();
        }
    }
    setFixedSize(size);
}

// Builds the layer that covers the dialog during a wait and keeps mouse clicks from the controls
// below. It belongs to no layout, so centerLoader() has to place it, and it starts hidden until
// setBusy(true).
void SettingsDialog::buildLoader() {
    overlay = new QWidget(this);
    overlay->setObjectName(QStringLiteral("overlay"));
    // A plain QWidget does not paint a style sheet background without this attribute; the card
    // below needs it too.
    overlay->setAttribute(Qt::WA_StyledBackground);
    loaderCard = new QWidget(overlay);
    loaderCard->setObjectName(QStringLiteral("loaderCard"));
    loaderCard->setAttribute(Qt::WA_StyledBackground);
    loaderCard->setFixedSize(280, 140);
    auto* card = new QVBoxLayout(loaderCard);
    card->addStretch();
    progressBar = new QProgressBar(loaderCard);
    progressBar->setRange(0, 0);
    progressBar->setFixedWidth(200);
    progressBar->setTextVisible(false);
    card->addWidget(progressBar, 0, Qt::AlignHCenter);
    loaderLabel = new QLabel(QStringLiteral("Сохранение настроек…"), loaderCard);
    loaderLabel->setObjectName(QStringLiteral("loaderLabel"));
    loaderLabel->setTextFormat(Qt::PlainText);
    loaderLabel->setAlignment(Qt::AlignCenter);
    card->addWidget(loaderLabel, 0, Qt::AlignHCenter);
    card->addStretch();
    overlay->hide();
}

// Raises or removes the loader and sets Save to match. Leaving the busy state enables Save only if
// settingsParsed is set, so a wait that ends before the board's settings are known cannot open the
// way to saving. An empty text keeps the label's previous words.
void SettingsDialog::setBusy(bool busy, const QString& text) {
    if (!busy) {
        saveButton->setEnabled(settingsParsed);
        overlay->hide();
        return;
    }
    saveButton->setEnabled(false);
    if (!text.isEmpty()) loaderLabel->setText(text);
    // Placed before it is shown, so that it does not appear at an old position or size.
    centerLoader();
    overlay->show();
    // Puts the overlay above sibling widgets, which would otherwise be drawn over it and take
    // clicks.
    overlay->raise();
}

// Stretches the overlay over the dialog and centres the card in it. In a dialog of 560 x 800 the
// 280 x 140 card lands at (140, 330).
void SettingsDialog::centerLoader() {
    overlay->setGeometry(rect());
    loaderCard->move((overlay->width() - loaderCard->width()) / 2, (overlay->height() - loaderCard->height()) / 2);
}

// The overlay is in no layout and would keep its old size. The constructor calls buildLoader()
// before it fixes the size, so the overlay exists by the time this runs.
void SettingsDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    centerLoader();
}

// Escape, Cancel and the window's close button all arrive here, and so do the dialog's own
// time-outs. During an update they are ignored, because closing would end the polling that follows
// it; onPollTick() gives up on a silent board, so the block does not last for ever.
void SettingsDialog::reject() {
    if (updating) return;
    QDialog::reject();
}

// Sends one datagram to the local bridge, or nothing if the constructor could not set up the
// socket. UDP does not confirm delivery, so a lost request shows only as a missing reply: callers
// pair it with a timer, as the reboot and the update do.
void SettingsDialog::sendRequest(const QByteArray& message) {
    if (!socketReady) return;
    socket.writeDatagram(message, QHostAddress(QHostAddress::LocalHost), localPorts().bridge);
}

// Disables the actions that would need the board or lead to it, then explains and closes. Runs
// from the constructor, on the paths that leave socketReady false.
void SettingsDialog::refuseUnready(const QString& reason) {
    for (QPushButton* b : {saveButton, rescanButton, checkUpdateButton, updateButton, rebootButton})
        b->setEnabled(false);
    // Said once the dialog runs, then it closes: nothing can be done here.
    QTimer::singleShot(0, this, [this, reason] {
        plainNotice(this, QMessageBox::Warning, QStringLiteral("Настройки борта"),
                    QStringLiteral("Нет связи с бортом через локальный мост: %1. Запросы к борту не отправлены.")
                        .arg(reason));
        reject();
    });
}
