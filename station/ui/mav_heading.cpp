/*
 * Paints a compass tape that slides under a fixed centre mark, with the heading in degrees above
 * it and the flight mode below. The window's telemetry handler writes heading and modeText
 * directly and then calls update(). Each paint works everything out again from those two fields,
 * so nothing else has to be kept in step.
 */
#include "station/ui/mav_heading.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace {

// The half width of 230 pixels shows about 72 degrees; ticks further out are clipped.
constexpr double kPixelsPerDegree = 3.2;

QColor white(int alpha) { return QColor(255, 255, 255, alpha); }

// Measures with the painter's current font, so set the font before calling.
void drawCentred(QPainter& p, double x, double baseline, const QString& text) {
    p.drawText(QPointF(x - QFontMetricsF(p.font()).horizontalAdvance(text) / 2, baseline), text);
}

// Degrees into [0, 360).
double wrap360(double d) {
    // fmod keeps the sign: -30 stays -30 and becomes 330 below, while 370 gives 10.
    const double r = std::fmod(d, 360.0);
    return r < 0 ? r + 360 : r;
}

}  // namespace

MavHeading::MavHeading(QWidget* parent) : QWidget(parent) {
    setFixedSize(460, 112);
    setAttribute(Qt::WA_TranslucentBackground);
}

void MavHeading::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QFont mainFont = font();
    mainFont.setBold(true);
    mainFont.setPixelSize(13);
    p.setFont(mainFont);
    const double cx = width() / 2.0;

    // The negated comparison also catches NaN, which a plain heading < 0 would let through.
    if (!(heading >= 0) || !std::isfinite(heading)) {
        p.setPen(white(120));
        p.drawText(rect(), Qt::AlignHCenter | Qt::AlignBottom, QStringLiteral("Курс: —"));
        return;
    }
    // Everything below works on the heading brought into [0, 360): the same
    // picture, and a step count that no huge value can stretch.
    const double h = wrap360(heading);
    QFont smallFont = mainFont;
    smallFont.setBold(false);
    smallFont.setPixelSize(11);

    // Rounded down to a multiple of 10 so that ticks sit on round degrees: for 47 the loop runs
    // from -50 to 130, and -50 is labelled as 310.
    const double first = 10 * std::floor((h - 90) / 10);
    for (double d = first; d <= h + 90; d += 10) {
        double rel = d - h;
        if (rel > 180) rel -= 360;
        if (rel < -180) rel += 360;
        const int n = static_cast<int>(wrap360(d));
        const double x = cx + kPixelsPerDegree * rel;
        if (n % 30 == 0) {
            p.setPen(QPen(white(200), 2));
            p.drawLine(QPointF(x, 18), QPointF(x, 30));
            static const char16_t* const kCardinals[] = {u"С", u"В", u"Ю", u"З"};
            // n is below 360, so n / 90 stays within the four letters.
            if (n % 90 == 0) {
                p.setFont(mainFont);
                p.setPen(white(235));
                drawCentred(p, x, 48, QString::fromUtf16(kCardinals[n / 90]));
            } else {
                p.setFont(smallFont);
                p.setPen(white(165));
                drawCentred(p, x, 47, QStringLiteral("%1").arg(n, 3, 10, QChar('0')));
            }
        } else {
            p.setPen(QPen(white(110), 1));
            p.drawLine(QPointF(x, 23), QPointF(x, 30));
        }
    }

    p.setFont(mainFont);
    p.setPen(white(235));
    // 359.7 rounds to 360, which the remainder turns into 0.
    const int readout = static_cast<int>(std::round(h)) % 360;
    drawCentred(p, cx, 10, QStringLiteral("%1°").arg(readout));

    // Drawn after the ticks so that it stays on top of them.
    p.setPen(QPen(white(220), 2));
    p.drawLine(QPointF(cx, 16), QPointF(cx, 32));

    if (!modeText.isEmpty()) {
        QFont modeFont = mainFont;
        modeFont.setPixelSize(25);
        p.setFont(modeFont);
        p.setPen(white(128));
        drawCentred(p, cx, 100, modeText);
    }
}
