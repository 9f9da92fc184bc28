// Rendering helpers for the widget tests: a backdrop that stands in for the
// video picture, and the few pixel measures the tests make on its grab.
#pragma once

#include <QColor>
#include <QImage>
#include <QPalette>
#include <QRect>
#include <QTest>
#include <QWidget>

#include <functional>
#include <optional>

// A plain-coloured top-level window; the widget under test is put on it as
// a child, shown, and grabbed together with it, as it would be over video.
class Backdrop : public QWidget {
public:
    explicit Backdrop(const QColor& colour = Qt::black, QSize size = QSize(400, 200)) {
        QPalette pal = palette();
        pal.setColor(QPalette::Window, colour);
        setPalette(pal);
        setAutoFillBackground(true);
        resize(size);
    }

    // Makes the widget a child at the given place, shows everything and
    // waits until the window is exposed.
    void hold(QWidget* w, QPoint at = QPoint(0, 0)) {
        w->setParent(this);
        w->move(at);
        w->show();
        show();
        (void)QTest::qWaitForWindowExposed(this, 30000);
    }

    // The window's pixels as an ARGB image.
    QImage picture() { return grab().toImage().convertToFormat(QImage::Format_ARGB32); }
};

using PixelTest = std::function<bool(QRgb)>;

inline bool isBright(QRgb c, int min = 140) { return qRed(c) >= min && qGreen(c) >= min && qBlue(c) >= min; }
inline bool isDark(QRgb c, int max = 50) { return qRed(c) <= max && qGreen(c) <= max && qBlue(c) <= max; }
// Within tolerance of the colour in each channel.
inline bool near(QRgb c, const QColor& want, int tolerance = 30) {
    return std::abs(qRed(c) - want.red()) <= tolerance && std::abs(qGreen(c) - want.green()) <= tolerance &&
           std::abs(qBlue(c) - want.blue()) <= tolerance;
}

// How many pixels of the region pass the test.
inline int countPixels(const QImage& img, const QRect& region, const PixelTest& test) {
    const QRect r = region.intersected(img.rect());
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) n += test(img.pixel(x, y)) ? 1 : 0;
    return n;
}

// Bounding box of the pixels of the region that pass the test (empty when none).
inline QRect inkBox(const QImage& img, const QRect& region, const PixelTest& test) {
    const QRect r = region.intersected(img.rect());
    QRect box;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (test(img.pixel(x, y))) box |= QRect(x, y, 1, 1);
    return box;
}

// Centre of mass of the passing pixels of the region, if any pass.
inline std::optional<QPointF> centroid(const QImage& img, const QRect& region, const PixelTest& test) {
    const QRect r = region.intersected(img.rect());
    double sx = 0, sy = 0;
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (test(img.pixel(x, y))) {
                sx += x;
                sy += y;
                ++n;
            }
    if (n == 0) return std::nullopt;
    return QPointF(sx / n, sy / n);
}
