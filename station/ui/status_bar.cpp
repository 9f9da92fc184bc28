/*
 * Builds a row of fixed-width outlined labels and rewrites their texts and colours as the setters
 * are called. The recording caption and time share one colour that depends on two states: while
 * recTimer_ runs a recording is on and they are red, otherwise streamActive_ picks white or idle
 * grey. Each timer tick works out the elapsed time afresh from recStartedAt_ instead of counting
 * ticks, so a late tick leaves no lasting error.
 */
#include "station/ui/status_bar.h"

#include <QHBoxLayout>

#include <cmath>

#include "station/ui/outlined_label.h"

namespace {

const QColor kWhite(255, 255, 255);
const QColor kGrey(180, 180, 180);
const QColor kIdle(100, 100, 100);
const QColor kRecording(200, 50, 50);

// The fixed width keeps a changing text from shifting its neighbours in the row. The parent owns
// the returned label.
OutlinedLabel* makeLabel(const QString& text, int width, Qt::Alignment align, const QColor& color,
                         QWidget* parent) {
    auto* label = new OutlinedLabel(text, parent);
    label->setFontSize(19);
    label->setFixedSize(width, 32);
    label->setAlignment(align);
    label->setTextColor(color);
    return label;
}

}  // namespace

QString recordingTimeText(qint64 seconds) {
    // 3725 seconds give 3725 / 3600 = 1 hour, 125 / 60 = 2 minutes and 5 seconds, so "01:02:05".
    // The width of 2 is a minimum: 360000 seconds give "100:00:00".
    const QChar zero('0');
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, zero)
        .arg((seconds % 3600) / 60, 2, 10, zero)
        .arg(seconds % 60, 2, 10, zero);
}

StatusBar::StatusBar(QWidget* parent) : QWidget(parent) {
    setFixedHeight(40);
    setAttribute(Qt::WA_TranslucentBackground);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    pingLabel_ = makeLabel(QStringLiteral("Пинг: ---"), 100, Qt::AlignLeft, kWhite, this);
    fpsLabel_ = makeLabel(QStringLiteral("FPS: --"), 90, Qt::AlignLeft, kWhite, this);
    cvLabel_ = makeLabel(QStringLiteral("CV: --"), 90, Qt::AlignLeft, kGrey, this);
    netLabel_ = makeLabel(QStringLiteral("Сеть: --"), 120, Qt::AlignLeft, kGrey, this);
    // Hidden and left out of the row below, so it takes no space there.
    netLabel_->hide();
    joyLabel_ = makeLabel(QStringLiteral("Пульт: выкл."), 140, Qt::AlignCenter, kWhite, this);
    hintLabel_ = makeLabel(QStringLiteral("V — Меню"), 110, Qt::AlignCenter, kGrey, this);
    recLabel_ = makeLabel(QStringLiteral("Запись:"), 90, Qt::AlignCenter, kIdle, this);
    recTimeLabel_ = makeLabel(QStringLiteral("00:00:00"), 90, Qt::AlignCenter, kIdle, this);

    row->addWidget(pingLabel_);
    row->addWidget(fpsLabel_);
    row->addWidget(cvLabel_);
    row->addWidget(joyLabel_);
    // The stretch takes up the spare width and so holds the hint and the recording labels at the
    // right end.
    row->addStretch();
    row->addWidget(hintLabel_);
    row->addWidget(recLabel_);
    row->addWidget(recTimeLabel_);

    recTimer_.setParent(this);
    connect(&recTimer_, &QTimer::timeout, this, &StatusBar::updateTime);
}

// 12.9 shows as 12 and 0.4 as 0, while -1, NaN and infinity show the dashes.
void StatusBar::setPingValue(double ms) {
    // Printed from the truncated double: no integer conversion that a huge
    // or infinite value could overflow.
    if (std::isfinite(ms) && ms >= 0)
        pingLabel_->setText(QStringLiteral("Пинг: %1").arg(std::trunc(ms), 0, 'f', 0));
    else
        pingLabel_->setText(QStringLiteral("Пинг: ---"));
    pingLabel_->setTextColor(kWhite);
}

void StatusBar::setFpsValue(int fps) {
    fpsLabel_->setText(fps < 1 ? QStringLiteral("FPS: --") : QStringLiteral("FPS: %1").arg(fps));
}

void StatusBar::setDetectionState(const QString& state) {
    if (state == QLatin1String("1")) {
        cvLabel_->setText(QStringLiteral("CV: вкл"));
        cvLabel_->setTextColor(QColor(108, 197, 112));
    } else if (state == QLatin1String("x")) {
        cvLabel_->setText(QStringLiteral("CV: ошибка"));
        cvLabel_->setTextColor(QColor(229, 83, 75));
    } else if (state == QLatin1String("?")) {
        cvLabel_->setText(QStringLiteral("CV: ..."));
        cvLabel_->setTextColor(QColor(217, 180, 74));
    } else {
        cvLabel_->setText(QStringLiteral("CV: выкл"));
        cvLabel_->setTextColor(kGrey);
    }
}

// A hidden label gives up its place in the row, so the remote control label moves left by its
// width of 90.
void StatusBar::setDetectionVisible(bool visible) { cvLabel_->setVisible(visible); }

void StatusBar::setJoystickConnected(bool connected) {
    if (connected) {
        joyLabel_->setText(QStringLiteral("Пульт: вкл."));
        joyLabel_->setTextColor(QColor(17, 97, 48));
    } else {
        joyLabel_->setText(QStringLiteral("Пульт: выкл."));
        joyLabel_->setTextColor(kWhite);
    }
}

void StatusBar::setStreamActive(bool active) {
    // Remembered even during a recording, when the labels must stay red: setRecording(false) reads
    // it to choose the colour to return to.
    streamActive_ = active;
    if (!recTimer_.isActive()) colourRecordingLabels(active ? kWhite : kIdle);
}

void StatusBar::setRecording(bool recording) {
    if (recording) {
        // Set before updateTime runs, which measures from it. The direct call to updateTime shows
        // 00:00:00 at once; the first tick comes only after a second, and on a restart the old
        // time would stand until then.
        recStartedAt_ = QDateTime::currentDateTime();
        colourRecordingLabels(kRecording);
        recTimer_.start(1000);
        updateTime();
    } else {
        recTimer_.stop();
        recTimeLabel_->setText(QStringLiteral("00:00:00"));
        colourRecordingLabels(streamActive_ ? kWhite : kIdle);
    }
}

void StatusBar::updateTime() {
    const qint64 seconds = recStartedAt_.secsTo(QDateTime::currentDateTime());
    recTimeLabel_->setText(recordingTimeText(seconds));
}

void StatusBar::resetDefaults() {
    pingLabel_->setText(QStringLiteral("Пинг: ---"));
    pingLabel_->setTextColor(kWhite);
    joyLabel_->setText(QStringLiteral("Пульт: выкл."));
    joyLabel_->setTextColor(kWhite);
    // Stopping the clock colours the labels by streamActive_, white if video was arriving. Hence
    // the flag is cleared and the idle colour set after this call, not before it.
    setRecording(false);
    streamActive_ = false;
    colourRecordingLabels(kIdle);
}

void StatusBar::setNetworkState(bool) {}

int StatusBar::barHeight() const { return height(); }

void StatusBar::colourRecordingLabels(const QColor& color) {
    recLabel_->setTextColor(color);
    recTimeLabel_->setTextColor(color);
}
