/*
 * Paints two stick boxes, each with a cross, a dot and a caption, from the public channels and
 * hasChannels fields. The fields are read afresh at every paint, and nothing here schedules one,
 * so code that changes them has to call update().
 */
#include "viewer/sticks_view.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace {

constexpr int kBoxTop = 10;
constexpr int kBoxSize = 120;
constexpr int kLeftBox = 10;
constexpr int kRightBox = 154;

// A channel value -32767..32767 as 0..1.
double unit(qint16 v) { return std::clamp((v + 32767.0) / 65534.0, 0.0, 1.0); }

const QString kLeftCaption = QStringLiteral("Левый: руль / газ");
const QString kRightCaption = QStringLiteral("Правый: крен / тангаж");

// The font made smaller until both captions fit the box's width, so that a
// wider system font than the one they were sized for loses no letters.
QFont captionFont(QFont font) {
    const bool inPixels = font.pixelSize() > 0;
    double size = inPixels ? font.pixelSize() : font.pointSizeF();
    const auto widest = [&] {
        const QFontMetrics m(font);
        return std::max(m.horizontalAdvance(kLeftCaption), m.horizontalAdvance(kRightCaption));
    };
    // Both captions share one font, so the wider one decides. The loop stops at 7 even if the text
    // is still too wide. Pixel sizes are truncated to whole numbers, so from 12 the first step
    // (11.5) already sets 11.
    while (widest() > kBoxSize && size > 7) {
        size -= 0.5;
        if (inPixels)
            font.setPixelSize(static_cast<int>(size));
        else
            font.setPointSizeF(size);
    }
    return font;
}

void drawStick(QPainter& p, int left, bool hasChannels, qint16 across, qint16 up, const QString& caption) {
    p.setPen(QPen(QColor(233, 233, 233, 60), 1));
    p.setBrush(QColor(233, 233, 233, 26));
    p.drawRoundedRect(QRect(left, kBoxTop, kBoxSize, kBoxSize), 10, 10);

    p.setPen(QPen(QColor(255, 255, 255, 45), 1));
    p.drawLine(left + 59, 14, left + 59, 125);
    p.drawLine(left + 4, 69, left + 115, 69);

    // The dot's centre travels 110 pixels inside a 5-pixel margin. In the left box, across = 0
    // gives x = 10 + 5 + 55 = 70. Screen y grows downwards, hence 1 - unit(up): 32767 gives y =
    // 15, -32767 gives 125.
    const QPointF centre = hasChannels ? QPointF(left + 5 + unit(across) * 110, 15 + (1 - unit(up)) * 110)
                                       : QPointF(left + 60, 70);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x3a, 0x9b, 0xdc));
    p.drawEllipse(centre, 7.0, 7.0);

    p.setPen(QColor(0xa0, 0xa0, 0xa5));
    p.drawText(QRect(left, 135, kBoxSize, 18), Qt::AlignCenter, caption);
}

}  // namespace

SticksView::SticksView(QWidget* parent) : QWidget(parent) {}

void SticksView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setFont(captionFont(font()));
    drawStick(p, kLeftBox, hasChannels, channels[3], channels[2], kLeftCaption);
    drawStick(p, kRightBox, hasChannels, channels[0], channels[1], kRightCaption);
}
