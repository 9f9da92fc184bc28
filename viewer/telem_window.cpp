/*
 * Builds the viewer's window and drives playback against a clock. A play timer recomputes the
 * shown moment from an anchor, a pair of clock reading and log moment, while a slower timer
 * rescans the log folder. During playback, starting, seeking and changing speed each take a new
 * anchor, so time already played is not rescaled. Ticks and seeks reach the readouts through
 * updateViewAt, and the timeline calls back through onSeek. The layout must exist before signals
 * are connected, and both come before the first rescan, which may load a log.
 */
#include "viewer/telem_window.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

#include "viewer/sticks_view.h"
#include "viewer/timeline.h"
#include "viewer/window_texts.h"

namespace {

// Sets only how often the picture moves: the moment comes from the clock, so a late tick skips
// ahead and does not slow playback.
constexpr int kTickMs = 30;
constexpr int kRescanMs = 3000;

// A steady clock: the wall clock may be set or corrected while a log plays.
TelemWindow::Clock steadyClock() {
    // std::function needs a copyable callable, so the timer is shared and copies of the clock
    // count from the same start.
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    return [timer] { return timer->elapsed(); };
}

QLabel* plainLabel(const QString& text, const QString& style) {
    auto* label = new QLabel(text);
    // Event texts come from the log file: never read them as markup.
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(style);
    return label;
}

}  // namespace

TelemWindow::TelemWindow() : TelemWindow(QCoreApplication::applicationDirPath()) {}

TelemWindow::TelemWindow(const QString& appDir) : appDir(appDir), clock(steadyClock()) {
    setWindowTitle(QStringLiteral("TarvexTelem — просмотр телеметрии"));
    setWindowIcon(QIcon(QStringLiteral(":/resources/icon.ico")));
    resize(1180, 560);
    buildLayout();

    // rescan refills this list with signals blocked and calls loadFile itself, so this handler
    // serves a choice made in the list.
    connect(logCombo, &QComboBox::currentIndexChanged, this, [this] { loadFile(); });
    connect(playButton, &QPushButton::clicked, this, [this] { togglePlay(); });
    connect(speedCombo, &QComboBox::currentIndexChanged, this, [this] { retime(); });
    timeline->onSeek = [this](qint64 t) { seek(t); };

    playTimer = new QTimer(this);
    connect(playTimer, &QTimer::timeout, this, [this] { tick(); });
    playTimer->start(kTickMs);
    rescanTimer = new QTimer(this);
    connect(rescanTimer, &QTimer::timeout, this, [this] { rescan(false); });
    rescanTimer->start(kRescanMs);

    rescan(false);
}

void TelemWindow::setClock(Clock c) {
    clock = std::move(c);
    // The new clock's readings have no relation to the stored anchor, so a running playback would
    // jump without a fresh one.
    retime();
}

// Widgets start without a parent; the layouts hand them to central, and setCentralWidget gives
// that to the window, which deletes them with itself.
void TelemWindow::buildLayout() {
    auto* central = new QWidget;
    auto* page = new QVBoxLayout(central);
    page->setContentsMargins(14, 12, 14, 12);
    page->setSpacing(12);

    auto* files = new QHBoxLayout;
    files->addWidget(plainLabel(QStringLiteral("Журнал:"), QStringLiteral("color:#9a9aa0;font-size:14px;")));
    logCombo = new QComboBox;
    logCombo->setObjectName(QStringLiteral("logCombo"));
    logCombo->setMinimumWidth(260);
    files->addWidget(logCombo);
    auto* refresh = new QPushButton(QStringLiteral("Обновить"));
    refresh->setObjectName(QStringLiteral("refreshButton"));
    connect(refresh, &QPushButton::clicked, this, [this] { rescan(true); });
    files->addWidget(refresh);
    files->addStretch();
    infoLabel = plainLabel(QStringLiteral("—"), QStringLiteral("color:#9a9aa0;font-size:13px;"));
    infoLabel->setObjectName(QStringLiteral("infoLabel"));
    infoLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    files->addWidget(infoLabel);
    page->addLayout(files);

    auto* play = new QHBoxLayout;
    playButton = new QPushButton(kPlaySymbol);
    playButton->setObjectName(QStringLiteral("playButton"));
    playButton->setFixedSize(46, 40);
    playButton->setStyleSheet(QStringLiteral("font-size:18px;"));
    play->addWidget(playButton);
    timeline = new Timeline;
    timeline->setObjectName(QStringLiteral("timeline"));
    timeline->setMinimumHeight(34);
    play->addWidget(timeline, 1);
    timeLabel = plainLabel(kNoTime, QStringLiteral("color:#e8e8e8;font-size:14px;font-family:Consolas;"));
    timeLabel->setObjectName(QStringLiteral("timeLabel"));
    play->addWidget(timeLabel);
    speedCombo = new QComboBox;
    speedCombo->setObjectName(QStringLiteral("speedCombo"));
    speedCombo->addItems({QStringLiteral("x1"), QStringLiteral("x2"), QStringLiteral("x4"), QStringLiteral("x8")});
    play->addWidget(speedCombo);
    page->addLayout(play);

    auto* state = new QHBoxLayout;
    state->setSpacing(24);
    sticksView = new SticksView;
    sticksView->setObjectName(QStringLiteral("sticksView"));
    sticksView->setFixedSize(310, 160);
    state->addWidget(sticksView);
    auto* readouts = new QVBoxLayout;
    readouts->setSpacing(6);
    readouts->addWidget(
        plainLabel(QStringLiteral("ПИНГ"), QStringLiteral("color:#9a9aa0;font-size:13px;letter-spacing:3px;")));
    pingLabel = plainLabel(QStringLiteral("—"), pingStyle(kBlue));
    pingLabel->setObjectName(QStringLiteral("pingLabel"));
    readouts->addWidget(pingLabel);
    auto* states = new QHBoxLayout;
    linkLabel = plainLabel(kNoLink, stateStyle(kLightText));
    linkLabel->setObjectName(QStringLiteral("linkLabel"));
    states->addWidget(linkLabel);
    states->addSpacing(20);
    joystickLabel = plainLabel(kNoJoystick, stateStyle(kLightText));
    joystickLabel->setObjectName(QStringLiteral("joystickLabel"));
    states->addWidget(joystickLabel);
    states->addSpacing(20);
    boardLabel = plainLabel(kNoBoard, stateStyle(kLightText));
    boardLabel->setObjectName(QStringLiteral("boardLabel"));
    states->addWidget(boardLabel);
    states->addStretch();
    readouts->addLayout(states);
    eventLabel = plainLabel(QStringLiteral("—"), QStringLiteral("color:#9a9aa0;font-size:13px;"));
    eventLabel->setObjectName(QStringLiteral("eventLabel"));
    readouts->addWidget(eventLabel);
    readouts->addStretch();
    state->addLayout(readouts, 1);
    page->addLayout(state, 1);

    setCentralWidget(central);
}

// Takes the factor from the item's text: "x4" becomes "4" and then 4. Items must keep this form,
// since toInt gives 0 for text that is no number and playback would stand still.
int TelemWindow::speed() const {
    QString text = speedCombo->currentText();
    return text.remove(QLatin1Char('x')).toInt();
}

void TelemWindow::stopPlaying() {
    playing = false;
    playButton->setText(kPlaySymbol);
}

void TelemWindow::togglePlay() {
    if (playing) {
        stopPlaying();
        return;
    }
    if (entries.isEmpty()) return;
    if (position >= entries.constLast().at) position = entries.constFirst().at;  // replay from the start
    playing = true;
    playButton->setText(kPauseSymbol);
    // Pausing does not touch the anchor, so it is stale here; without a new one the time spent
    // paused would count as played.
    anchorClockMs = clock();
    anchorPos = position;
}

// A new speed counts from the moment shown, so the picture does not jump.
void TelemWindow::retime() {
    if (!playing || entries.isEmpty()) return;
    anchorClockMs = clock();
    anchorPos = position;
}

void TelemWindow::seek(qint64 t) {
    if (entries.isEmpty()) return;
    position = t;
    // While paused no anchor is needed, as togglePlay takes one from position. The timeline has
    // moved its own marker before calling here.
    if (playing) {
        anchorClockMs = clock();
        anchorPos = t;
    }
    updateViewAt(t);
}

void TelemWindow::tick() {
    if (!playing || entries.isEmpty()) return;
    const qint64 last = entries.constLast().at;
    // Counted from the anchor, not added up tick by tick, so timer delays do not accumulate. With
    // an anchor of clock 200 and moment 5000 at x4, a clock of 230 gives 5000 + 30 * 4 = 5120.
    const qint64 d = anchorPos + (clock() - anchorClockMs) * speed();
    position = std::min(d, last);
    updateViewAt(position);
    timeline->position = position;
    timeline->update();
    // Tests d, which may pass the end, while the view got the capped value: with last 9000 and d
    // 9040 it shows 9000 and stops.
    if (d >= last) stopPlaying();
}
