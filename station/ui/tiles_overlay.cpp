/*
 * Draws the panel of board tiles and turns clicks on them into signals. The link's device lists
 * reach onDevices, which keeps the latest; rebuild then discards the whole grid and makes new
 * tiles from it, so a tile is a snapshot of its device, not a live view. The shown flag steers the
 * rest: showing the panel redraws it, asks for a directory and starts the refresh timer, while a
 * list that arrives when it is hidden is only stored. A chosen board leaves here as its MAC in a
 * queued signal. A key change runs through a modal dialog and applyNetworkKey, and ends in the
 * status line.
 */
#include "station/ui/tiles_overlay.h"

#include <QClipboard>
#include <QCursor>
#include <QDateTime>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>

#include "station/link/orvix_link.h"
#include "station/base/queued_call.h"
#include "station/ui/activation_dialog.h"
#include "station/ui/message_box.h"
#include "station/ui/tiles_key.h"

namespace {

constexpr int kRefreshMs = 5000;
constexpr int kRefreshButtonPauseMs = 2000;
// Columns, panel and tile sizes belong together: three tiles of 282 and two gaps of 16 take 878 px
// of the 924 left between the panel's side margins (980 - 2 * 28). The rest has to hold the grid's
// own margins and a scroll bar.
constexpr int kColumns = 3;
const QSize kPanelSize(980, 638);
const QSize kTileSize(282, 158);

const char* const kHeaderButtonStyle =
    "QPushButton { color: #ddd; background: rgba(255,255,255,28); border: none; border-radius: 8px; "
    "padding: 8px 14px; font-size: 13px; }QPushButton:hover { background: rgba(255,255,255,55); }"
    "QPushButton:disabled { color: #777; background: rgba(255,255,255,10); }";
const char* const kSettingsButtonStyle =
    "QPushButton { background: rgba(255,255,255,32); border: none; border-radius: 15px; color: white; "
    "font-size: 15px; }QPushButton:hover { background: rgba(255,255,255,65); }";

// One tile's board: clicked (left release, Return, Enter, Space) and drawn
// in its state colour, brighter and thicker while hovered, focused or
// active.
class TileFrame : public QFrame {
public:
    using QFrame::QFrame;

    // Both callbacks may be empty; they are tested before each call. addTile sets them after the
    // tile's children are built.
    std::function<void()> onClick;
    std::function<void()> onSettings;
    QColor accent = QColor(0x8a, 0x8a, 0x8a);
    // Set once by addTile, so a change of the active peer shows only after the next rebuild.
    bool active = false;
    bool hovered = false;

protected:
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton && onClick) onClick();
        QFrame::mouseReleaseEvent(e);
    }

    void keyPressEvent(QKeyEvent* e) override {
        const int key = e->key();
        if (onClick && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)) {
            onClick();
            // Returning without the base call leaves the event accepted, so the key goes no
            // further; other keys go to QFrame, which lets them pass on to the parent.
            return;
        }
        QFrame::keyPressEvent(e);
    }

    void enterEvent(QEnterEvent*) override {
        hovered = true;
        update();
    }

    void leaveEvent(QEvent*) override {
        hovered = false;
        update();
    }

    // QFrame's own painting is not called: board, border and focus mark are all drawn here.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The pen is centred on the outline, so the inset leaves room for its outer half, about
        // 1.6 px at the thickest (3.2).
        const QRectF r(1.5, 1.5, width() - 3, height() - 3);
        const bool highlighted = hovered || hasFocus();
        p.setBrush(highlighted ? QColor(48, 54, 69) : QColor(35, 40, 52));
        QLinearGradient edge(r.topLeft(), r.bottomRight());
        edge.setColorAt(0, (highlighted || active) ? accent.lighter(130) : accent.lighter(112));
        edge.setColorAt(1, accent.darker(108));
        // From here on this local hides QWidget::width(), which the rectangle above still needed.
        // Active outranks highlighted: an active tile keeps 3.2 when hovered.
        const qreal width = active ? 3.2 : highlighted ? 2.6 : 1.8;
        p.setPen(QPen(QBrush(edge), width, Qt::SolidLine, Qt::SquareCap, Qt::RoundJoin));
        p.drawRoundedRect(r, 7, 7);
    }
};

// A value line that puts its value on the clipboard when clicked; the
// release still reaches the tile, which takes it as a tile click.
class CopyLabel : public QLabel {
public:
    using QLabel::QLabel;

    QString copyText;

protected:
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton && !copyText.isEmpty()) {
            QGuiApplication::clipboard()->setText(copyText, QClipboard::Clipboard);
            QToolTip::showText(QCursor::pos(), QStringLiteral("Скопировано"), this);
        }
        QLabel::mouseReleaseEvent(e);
    }
};

// Tile order: free, under this station, busy with another, offline.
int tileGroup(const OrvDevice& d, quint64 ownMac) {
    // Offline is tested first, so a busyMac still present in an offline entry has no effect. The
    // numbers serve both as the sort key in rebuild and as the cases in tileState.
    if (!d.online) return 3;
    if (d.busyMac == 0) return 0;
    return d.busyMac == ownMac ? 1 : 2;
}

struct TileState {
    QString text;
    QString colour;
};

// Age in seconds, rounded down to whole units: 3599 gives 59 minutes, 3600 gives 1 hour, 86399
// gives 23 hours and 86400 gives 1 day. A negative age, from a time ahead of this clock, falls
// into the first branch and reads as "just now".
QString ageText(qint64 age) {
    if (age <= 59) return QStringLiteral("только что");
    if (age <= 3599) return QStringLiteral("%1 мин назад").arg(age / 60);
    if (age >= 86400) return QStringLiteral("%1 дн назад").arg(age / 86400);
    return QStringLiteral("%1 ч назад").arg(age / 3600);
}

TileState tileState(const OrvDevice& d, quint64 ownMac, qint64 nowSecs) {
    switch (tileGroup(d, ownMac)) {
    case 0: return {QStringLiteral("в сети"), QStringLiteral("#5fbf68")};
    case 1: return {QStringLiteral("под управлением"), QStringLiteral("#4db8ff")};
    case 2: return {QStringLiteral("только просмотр"), QStringLiteral("#d9a94a")};
    default: break;
    }
    // Signed, so that the subtraction below can go negative instead of wrapping to a huge age.
    // Zero or less counts as no known time, and the text then gives no age.
    const auto lastSeen = static_cast<qint64>(d.lastSeen);
    if (lastSeen <= 0) return {QStringLiteral("оффлайн"), QStringLiteral("#6b6b6b")};
    return {QStringLiteral("оффлайн · был %1").arg(ageText(nowSecs - lastSeen)), QStringLiteral("#6b6b6b")};
}

// Takes the low 48 bits, highest byte first, and ignores the upper 16: 0x0242ac110002 becomes
// 02:42:ac:11:00:02. Each byte is padded to two digits, so the text has a constant length.
QString macText(quint64 mac) {
    QString out;
    for (int shift = 40; shift >= 0; shift -= 8) {
        if (!out.isEmpty()) out += QLatin1Char(':');
        out += QStringLiteral("%1").arg((mac >> shift) & 0xff, 2, 16, QLatin1Char('0'));
    }
    return out;
}

// Names, serials and MACs come from the coordinator: never markup.
QLabel* plainLabel(QLabel* label, const QString& text, const QString& style) {
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setStyleSheet(style);
    return label;
}

// The text shown and the value copied are separate: a serial is displayed with its "SN: " prefix
// but copied without it.
CopyLabel* copyLabel(QWidget* tile, const QString& text, const QString& value, const char* style) {
    auto* label = new CopyLabel(tile);
    plainLabel(label, text, QString::fromUtf8(style));
    label->copyText = value;
    label->setCursor(Qt::PointingHandCursor);
    label->setToolTip(QStringLiteral("Нажмите, чтобы скопировать"));
    return label;
}

QPushButton* headerButton(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QString::fromUtf8(kHeaderButtonStyle));
    return b;
}

}  // namespace

TilesOverlay::TilesOverlay(QWidget* parent)
    : QWidget(parent), clock([] { return QDateTime::currentSecsSinceEpoch(); }) {
    setObjectName(QStringLiteral("tilesOverlay"));
    setFixedSize(kPanelSize);
    // Only the interval is set here; ensureVisible starts the timer.
    refreshTimer.setInterval(kRefreshMs);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 22, 28, 18);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("Подключение"), this);
    title->setStyleSheet(QStringLiteral("color: white; font-size: 24px; font-weight: bold; background: transparent;"));
    header->addWidget(title);
    header->addStretch();
    QPushButton* refresh = headerButton(QStringLiteral("Обновить"), this);
    QPushButton* changeKey = headerButton(QStringLiteral("Сменить ключ"), this);
    QPushButton* direct = headerButton(QStringLiteral("Подключение по IP..."), this);
    header->addWidget(refresh);
    header->addWidget(changeKey);
    header->addWidget(direct);
    column->addLayout(header);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(QStringLiteral(
        "QScrollArea { border: none; background: transparent; }QScrollArea > QWidget > QWidget { background: transparent; }"));
    // Made without a parent: setWidget below hands it to the scroll area, which then owns it.
    // Being resizable there, it fills the viewport, which lets the placeholder sit in the middle.
    gridHost = new QWidget;
    gridHost->setStyleSheet(QStringLiteral("background: transparent;"));
    grid = new QGridLayout(gridHost);
    grid->setSpacing(16);
    scroll->setWidget(gridHost);
    column->addWidget(scroll, 1);

    statusLabel = new QLabel(this);
    statusLabel->setTextFormat(Qt::PlainText);
    // A refused start's reason names the port's holder: two lines at most.
    statusLabel->setWordWrap(true);
    statusLabel->setStyleSheet(QStringLiteral("color: #999; background: transparent;"));
    column->addWidget(statusLabel);

    OrvixLink* link = OrvixLink::instance();
    // A link whose start was refused (another program held the bridge
    // port) is tried again first: the list can come back only through it.
    connect(refresh, &QPushButton::clicked, link, &OrvixLink::retryStart);
    // Qt runs directly connected slots in the order of their connection, so this must stay after
    // the retryStart connection.
    connect(refresh, &QPushButton::clicked, link, &OrvixLink::requestDirectory);
    connect(refresh, &QPushButton::clicked, this, [this, refresh] {
        refresh->setEnabled(false);
        // The panel is the timer's context and the button's parent, so the captured button cannot
        // be used after the panel is destroyed.
        QTimer::singleShot(kRefreshButtonPauseMs, Qt::CoarseTimer, this, [refresh] { refresh->setEnabled(true); });
    });
    connect(changeKey, &QPushButton::clicked, this, &TilesOverlay::onChangeKey);
    connect(direct, &QPushButton::clicked, this, [this] {
        // The panel's state is settled before the signal, so a receiver that calls ensureVisible
        // at once gets a shown panel rather than the early return.
        shown = false;
        hide();
        refreshTimer.stop();
        emit wantDirect();
    });
    connect(link, &OrvixLink::startFailed, this, [this](const QString& error) {
        // Kept even while hidden, so that the next redraw can show it. It is not cleared on a
        // later success; rebuild therefore also checks that the link is not running.
        startError = error;
        if (shown) rebuild();
    });
    connect(link, &OrvixLink::devicesReceived, this, &TilesOverlay::onDevices);
    connect(&refreshTimer, &QTimer::timeout, link, &OrvixLink::requestDirectory);
    connect(link, &OrvixLink::networkStatusChanged, this, [this](bool connected, const QString&) {
        // Asks at once instead of waiting up to 5 s for the next timer tick.
        if (connected && shown) OrvixLink::instance()->requestDirectory();
    });
    // An explicit hide keeps the panel from appearing together with its parent when that is shown.
    hide();
}

void TilesOverlay::toggle() {
    if (!shown) {
        ensureVisible();
        return;
    }
    shown = false;
    hide();
    refreshTimer.stop();
}

void TilesOverlay::ensureVisible() {
    // The panel's own flag is used because isVisible() is also false while a parent is hidden. The
    // early return also avoids restarting the refresh interval.
    if (shown) return;
    shown = true;
    show();
    raise();
    // Draws the last known list first, so the operator has tiles to look at while the new
    // directory is on its way.
    rebuild();
    OrvixLink::instance()->requestDirectory();
    refreshTimer.start();
}

void TilesOverlay::forceHide() {
    shown = false;
    hide();
    refreshTimer.stop();
}

void TilesOverlay::onDevices(const QList<OrvDevice>& list) {
    devices = list;
    // An empty list counts too: it turns the placeholder from "loading" into "no devices found".
    listReceived = true;
    if (shown) rebuild();
}

void TilesOverlay::rebuild() {
    while (QLayoutItem* item = grid->takeAt(0)) {
        // Hidden at once so that no frame painted before the deferred
        // delete shows an old tile under the new ones.
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        // takeAt passes ownership of the layout item to the caller, and deleting the item does not
        // delete its widget, hence the separate deleteLater above.
        delete item;
    }
    OrvixLink* link = OrvixLink::instance();
    const quint64 ownMac = link->ownMac();
    // Sorted in a copy, so that devices keeps its arrival order.
    QList<OrvDevice> sorted = devices;
    std::sort(sorted.begin(), sorted.end(), [ownMac](const OrvDevice& a, const OrvDevice& b) {
        const int ga = tileGroup(a, ownMac);
        const int gb = tileGroup(b, ownMac);
        if (ga != gb) return ga < gb;
        return a.name.localeAwareCompare(b.name) < 0;
    });
    // Fills row by row: the fifth device (i = 4) goes to row 1, column 1.
    for (qsizetype i = 0; i < sorted.size(); ++i)
        addTile(sorted[i], ownMac, static_cast<int>(i / kColumns), static_cast<int>(i % kColumns));

    if (!devices.isEmpty()) {
        // Undoes the stretch the placeholder gave row 0; the grid keeps it after its items are
        // gone, and the first row of tiles would be spread out.
        grid->setRowStretch(0, 0);
        statusLabel->setText(
            QStringLiteral("Устройств: %1 — список обновляется автоматически").arg(devices.size()));
        return;
    }
    auto* placeholder = new QLabel(
        listReceived ? QStringLiteral("Устройства не найдены") : QStringLiteral("Загружаем устройства…"), gridHost);
    placeholder->setAlignment(Qt::AlignCenter);
    placeholder->setStyleSheet(QStringLiteral("color: #7a7a7e; padding: 24px; font-size: 15px;"));
    grid->addWidget(placeholder, 0, 0, 1, kColumns);
    grid->setRowStretch(0, 1);
    if (!link->isRunning() && !startError.isEmpty()) {
        statusLabel->setText(QStringLiteral("Сеть: оффлайн — не удалось подключиться: %1. Нажмите «Обновить», "
                                            "чтобы подключиться снова.")
                                 .arg(startError));
        return;
    }
    statusLabel->setText(
        QStringLiteral("Сеть: %1").arg(link->isConnected() ? QStringLiteral("онлайн") : QStringLiteral("оффлайн")));
}

void TilesOverlay::addTile(const OrvDevice& device, quint64 ownMac, int row, int column) {
    auto* tile = new TileFrame(gridHost);
    tile->setAttribute(Qt::WA_Hover);
    tile->setFocusPolicy(Qt::StrongFocus);
    tile->setCursor(Qt::PointingHandCursor);
    // Must come before the gear button is placed: this resizes the tile at once, and the gear's
    // position is computed from tile->width().
    tile->setFixedSize(kTileSize);

    // The age is worked out when the tile is built and moves on only with the next rebuild.
    const TileState state = tileState(device, ownMac, clock());
    tile->accent = QColor(state.colour);
    OrvixLink* link = OrvixLink::instance();
    tile->active = link->isConnected() && device.mac == link->activePeer();
    if (!device.online) {
        // The effect covers the tile with its labels and gear, and the tile takes ownership of it.
        // An offline tile is only dimmed; it still takes clicks.
        auto* dim = new QGraphicsOpacityEffect(tile);
        dim->setOpacity(0.55);
        tile->setGraphicsEffect(dim);
    }

    auto* lines = new QVBoxLayout(tile);
    lines->setContentsMargins(18, 14, 18, 14);
    lines->setSpacing(5);
    lines->addWidget(plainLabel(new QLabel(tile), device.name.isEmpty() ? QStringLiteral("Remote") : device.name,
                                QStringLiteral("color: white; font-size: 16px; font-weight: bold; background: transparent;")));
    lines->addWidget(plainLabel(new QLabel(tile), QStringLiteral("●  %1").arg(state.text),
                                QStringLiteral("color: %1; font-size: 13px; background: transparent;").arg(state.colour)));
    if (!device.serial.isEmpty()) {
        lines->addWidget(copyLabel(tile, QStringLiteral("SN: %1").arg(device.serial), device.serial,
                                   "color: #9a9a9a; font-size: 11px; font-family: monospace; background: transparent;"));
    }
    const QString mac = macText(device.mac);
    lines->addWidget(copyLabel(tile, mac, mac,
                               "color: #7a7a7a; font-size: 11px; font-family: monospace; background: transparent;"));

    auto* gear = new QPushButton(QStringLiteral("⚙"), tile);
    gear->setStyleSheet(QString::fromUtf8(kSettingsButtonStyle));
    // Placed by hand outside the layout: x = 282 - 42 = 240 and a width of 30 leave 12 px to the
    // right edge, the same as above it. The button takes its own mouse events, so a click on it
    // does not also choose the board.
    gear->setGeometry(tile->width() - 42, 12, 30, 30);
    gear->raise();
    connect(gear, &QPushButton::clicked, tile, [tile] {
        if (tile->onSettings) tile->onSettings();
    });

    // The panel hears of the tile's clicks only after the tile's handler has
    // returned: a receiver that redraws the panel releases this very tile.
    tile->onClick = [this, device] {
        // Only the MAC is copied into the queued call, so nothing in it depends on the tile, which
        // may be gone when it runs.
        queuedCall(this, [this, id = device.mac] { emit deviceChosen(id); });
    };
    tile->onSettings = [this, device] {
        queuedCall(this, [this, id = device.mac] { emit settingsRequested(id); });
    };
    grid->addWidget(tile, row, column);
}

void TilesOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(30, 34, 44));
    p.setPen(QPen(QBrush(QColor(255, 255, 255, 36)), 1.4, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    p.drawRoundedRect(QRectF(1, 1, width() - 2, height() - 2), 8, 8);
}

void TilesOverlay::onChangeKey() {
    ActivationDialog dialog(this);
    // exec runs its own event loop, so timer ticks and device lists are still handled, and tiles
    // may be rebuilt, while the dialog is open. Cancelling changes nothing.
    if (dialog.exec() != QDialog::Accepted) return;
    QString error;
    const KeyChange outcome = applyNetworkKey(this, dialog.keyEdit->text().trimmed(), error, [this] {
        statusLabel->setText(QStringLiteral("Сеть подключена, запрашиваем устройства..."));
    });
    // Only a failed start needs a text here: for an invalid key a box has been shown, and for a
    // started link the callback has already set the line. The next rebuild overwrites either text.
    if (outcome == KeyChange::Failed) statusLabel->setText(QStringLiteral("Не удалось подключиться: %1").arg(error));
}
