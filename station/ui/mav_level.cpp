/*
 * Paints the attitude display afresh on each paint event from the public fields the caller has
 * set. Text widths are measured first, because the gap, the wings and the side marks are all laid
 * out from them. Then come the wings, which follow pitch and roll, the fixed aircraft symbol with
 * its texts, and the level side marks.
 */
#include "station/ui/mav_level.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

QFont boldFont(const QFont& base, int pixels) {
    QFont f = base;
    f.setBold(true);
    f.setPixelSize(pixels);
    return f;
}

QColor white(int alpha) { return QColor(255, 255, 255, alpha); }

}  // namespace

MavLevel::MavLevel(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TranslucentBackground); }

void MavLevel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double w = width();
    const double cx = w / 2;
    const double cy = height() / 2.0;

    const QFont textFont = boldFont(font(), 19);
    const QFontMetricsF fm(textFont);
    // The wider of the two texts counts for both sides, which keeps the picture symmetric.
    const double tw = std::max(fm.horizontalAdvance(speedText), fm.horizontalAdvance(altText));
    const double gap = std::max(40.0, std::min(82.0, cx - 24 - tw));
    const double wingStart = tw + gap + 16;
    double wing = std::max(100.0, std::min(230.0, 0.18 * w));
    // Leaves 12 pixels to the side mark and 50 from there to the edge. With texts 100 wide, a
    // 1280-pixel widget has wingStart 198 and wings of 230; at 640 they shrink to 60, the shortest
    // still drawn, and at 600 only 40 would remain, so they are dropped.
    wing = std::min(wing, cx - 62 - wingStart);
    const bool wings = wing >= 60;

    // 20 degrees of pitch move the horizon by 64 % of half the height.
    constexpr double deg = std::numbers::pi / 180;
    const double limit = cy - 20;
    // At a height of 720, cy is 360: 20 degrees give 230 pixels, 10 degrees about 112, and a steep
    // pitch stops at 340, which keeps the horizon's centre 20 pixels inside the edge.
    double offset = 0.64 * cy * std::tan(pitch * deg) / std::tan(20 * deg);
    offset = std::clamp(offset, -limit, limit);

    p.save();
    p.translate(cx, cy + offset);
    // Qt turns clockwise for positive angles, hence the minus. Rotating after the translation
    // banks the wings about their own shifted centre.
    p.rotate(-roll);
    if (wings) {
        p.setPen(QPen(white(200), 3, Qt::SolidLine, Qt::FlatCap));
        p.drawLine(QPointF(-wingStart - wing, 0), QPointF(-wingStart, 0));
        p.drawLine(QPointF(wingStart, 0), QPointF(wingStart + wing, 0));
    }
    p.restore();

    p.save();
    p.translate(cx, cy);
    QPainterPath chevron;
    chevron.moveTo(-13.3, 6.3);
    chevron.lineTo(0, -7.7);
    chevron.lineTo(13.3, 6.3);
    p.setPen(QPen(white(118), 6.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(chevron);
    p.setPen(QPen(white(150), 3, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(QPointF(-72, 0), QPointF(-30, 0));
    p.drawLine(QPointF(30, 0), QPointF(72, 0));

    p.setPen(white(128));
    if (!armText.isEmpty()) {
        const QFont armFont = boldFont(font(), 25);
        p.setFont(armFont);
        p.drawText(QPointF(-QFontMetricsF(armFont).horizontalAdvance(armText) / 2, 40), armText);
    }
    p.setFont(textFont);
    if (!altText.isEmpty()) p.drawText(QPointF(-gap - fm.horizontalAdvance(altText), 5), altText);
    if (!speedText.isEmpty()) p.drawText(QPointF(gap, 5), speedText);
    p.restore();

    // Side marks stay level whatever the attitude.
    const double e0 = wings ? wingStart + wing : tw + gap;
    // Without wings the marks move in next to the texts. The cap leaves 24 pixels between a mark's
    // outer end and the edge.
    const double e = std::min(e0 + 12, cx - 50);
    p.setPen(QPen(white(150), 3, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(QPointF(cx - e - 26, cy), QPointF(cx - e, cy));
    p.drawLine(QPointF(cx + e, cy), QPointF(cx + e + 26, cy));
}
