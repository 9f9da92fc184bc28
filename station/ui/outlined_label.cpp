/*
 * Draws a label's text as a glyph path, stroked in black and then filled, in place of QLabel's own
 * drawing. The setters store what paintEvent() reads; font size and alignment also go to QLabel,
 * so that its size hints match what is painted.
 */
#include "station/ui/outlined_label.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

OutlinedLabel::OutlinedLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    // Board names and other outside texts end up here: never rich text.
    setTextFormat(Qt::PlainText);
    setText(text);
    setAttribute(Qt::WA_TranslucentBackground);
    QFont f = font();
    f.setBold(true);
    f.setPixelSize(fontSize_);
    setFont(f);
    QLabel::setAlignment(alignment_);
}

void OutlinedLabel::setTextColor(const QColor& color) {
    if (color == textColor_) return;
    textColor_ = color;
    update();
}

void OutlinedLabel::setFontSize(int pixels) {
    fontSize_ = pixels;
    QFont f = font();
    f.setPixelSize(pixels);
    setFont(f);
}

void OutlinedLabel::setOutlineEnabled(bool enabled) {
    outlineEnabled_ = enabled;
    update();
}

void OutlinedLabel::setAlignment(Qt::Alignment alignment) {
    // QLabel's version is not virtual and its value is not what paintEvent() reads, so both copies
    // are set together.
    alignment_ = alignment;
    QLabel::setAlignment(alignment);
    update();
}

void OutlinedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QFont f = font();
    f.setBold(true);
    f.setPixelSize(fontSize_);
    const QFontMetrics fm(f);
    const QRect br = fm.boundingRect(text());

    const int x = (alignment_ & Qt::AlignLeft) ? 0 : (width() - br.width()) / 2;
    // addText() takes the baseline, not the top. In a label 30 high, bounds 20 high with a descent
    // of 5 give 25 - 5 = 20.
    const int y = (height() + br.height()) / 2 - fm.descent();
    QPainterPath path;
    path.addText(x, y, f, text());

    if (outlineEnabled_) {
        // The fill below covers the inner half of this stroke, leaving a
        // 1.5-pixel rim outside the glyphs.
        p.setPen(QPen(Qt::black, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(textColor_);
    p.drawPath(path);
}
