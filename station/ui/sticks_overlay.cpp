/*
 * Samples the joystick's channels on a 20 ms timer and paints two boxes with a dot for each stick.
 * The timer calls sample, which stores the channels and asks for a repaint; paintEvent then draws
 * from the stored values but asks isLive_ anew each time.
 */
#include "station/ui/sticks_overlay.h"

#include <QPainter>

#include <algorithm>

namespace {

constexpr int kBoxTop = 4;
constexpr int kBoxSize = 80;
constexpr int kLeftBox = 4;
constexpr int kRightBox = 96;

// Channel value to 0..1, low to high.
double stickFraction(qint16 v) { return std::clamp((v + 32767.0) / 65534.0, 0.0, 1.0); }

// The dot moves over 72 pixels each way, and the vertical share is inverted because y grows
// downwards. Channel value 0 gives 0.5, so x0 + 39 and y 44, the same point where a stick that is
// not live rests.
void drawBox(QPainter& p, int x0, bool live, qint16 horizontal, qint16 vertical) {
    p.setPen(QPen(QColor(210, 210, 210, 110), 1));
    p.setBrush(QColor(233, 233, 233, 64));
    p.drawRoundedRect(QRect(x0, kBoxTop, kBoxSize, kBoxSize), 6, 6, Qt::AbsoluteSize);

    p.setPen(QPen(QColor(120, 120, 120, 120), 1));
    p.drawLine(x0 + 39, 7, x0 + 39, 80);
    p.drawLine(x0 + 3, 43, x0 + 76, 43);

    QPointF centre(x0 + 39, 44);
    if (live)
        centre = QPointF(x0 + 3 + 72 * stickFraction(horizontal), 8 + 72 * (1 - stickFraction(vertical)));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 120, 212, 235));
    p.drawEllipse(centre, 3.5, 3.5);
}

}  // namespace

SticksOverlay::SticksOverlay(QWidget* parent) : QWidget(parent) {
    // Unset channels stand at the low end and would put the dots in the bottom left corners; the
    // live test in paintEvent keeps them centred.
    channels_ = unsetChannels();
    setFixedSize(176, 88);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    timer_.setParent(this);
    connect(&timer_, &QTimer::timeout, this, &SticksOverlay::sample);
    timer_.start(20);
}

void SticksOverlay::sample() {
    if (readChannels_) channels_ = readChannels_();
    update();
}

void SticksOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool live = isLive_ && isLive_();
    // Left stick: channel 3 across, 2 up; right stick: channel 0 across, 1 up.
    drawBox(p, kLeftBox, live, channels_[3], channels_[2]);
    drawBox(p, kRightBox, live, channels_[0], channels_[1]);
}
