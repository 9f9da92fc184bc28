/*
 * Draws the seek bar and turns pointer positions into log moments. Painting maps moments to pixels
 * as a fraction of length; seekTo does the reverse, stores the moment and passes it to onSeek. The
 * log data stays with the owner, which sets the public fields and calls update.
 */
#include "viewer/timeline.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

// The same shades as the strings in viewer/window_texts.h, so a change of colour belongs in both.
const QColor kBlue(0x3a, 0x9b, 0xdc);
const QColor kRed(0xe5, 0x53, 0x4b);
const QColor kAmber(0xd9, 0xb4, 0x4a);
const QColor kGreen(0x6c, 0xc5, 0x70);

QColor tickColour(quint8 code) {
    // Tested first so that LinkDown stays red wherever it falls in the numeric order the next test
    // relies on.
    if (code == EventCode::LinkDown) return kRed;
    if (code <= EventCode::JoyDisconnected) return kAmber;
    return kGreen;
}

}  // namespace

Timeline::Timeline(QWidget* parent) : QWidget(parent) {}

void Timeline::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const int w = width();
    const int h = height();
    const int c = h / 2;
    p.setBrush(QColor(255, 255, 255, 28));
    p.drawRoundedRect(QRect(0, c - 5, w, 10), 5, 5);

    int x = 0;
    if (entries != nullptr && length > 0) {
        const double f = std::clamp(static_cast<double>(position - start) / static_cast<double>(length), 0.0, 1.0);
        x = static_cast<int>(f * w);
        p.setBrush(kBlue);
        p.drawRoundedRect(QRect(0, c - 5, x, 10), 5, 5);
        if (eventIndex != nullptr) {
            for (int i : *eventIndex) {
                const qint64 at = entries->momentOf(i);
                const int m = static_cast<int>(static_cast<double>(at - start) / static_cast<double>(length) * w);
                const QColor colour = tickColour(entries->codeOf(i));
                p.fillRect(QRect(m - 1, 0, 3, 6), colour);
                p.fillRect(QRect(m - 1, h - 6, 3, 6), colour);
            }
        }
    }

    p.setPen(QPen(kBlue, 2));
    p.setBrush(Qt::white);
    p.drawEllipse(QRect(x - 8, c - 8, 16, 16));
}

void Timeline::mousePressEvent(QMouseEvent* event) { seekTo(event->position().x()); }

void Timeline::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton) seekTo(event->position().x());
}

void Timeline::seekTo(double pointerX) {
    if (entries == nullptr || length <= 0 || width() <= 0) return;
    // Clamped because a drag can leave the widget. With start 1000, length 4000 and width 800, a
    // press at 200 gives 0.25 and so moment 2000.
    const double f = std::clamp(std::round(pointerX) / width(), 0.0, 1.0);
    position = start + static_cast<qint64>(f * static_cast<double>(length));
    update();
    if (onSeek) onSeek(position);
}
