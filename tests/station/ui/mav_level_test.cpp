// The horizon as drawn: the wings where the pitch and roll formulas put
// them, the fixed symbol and side marks, the wing geometry for wide and
// narrow views, and the three texts around the centre.
#include <gtest/gtest.h>

#include <QFontMetricsF>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "station/ui/mav_level.h"
#include "tests/station/ui/widget_render.h"

namespace {

constexpr double kDeg = std::numbers::pi / 180;

QImage render(MavLevel* level, QSize size) {
    Backdrop host(Qt::black, size);
    level->resize(size);
    host.hold(level);
    QImage img = host.picture();
    level->setParent(nullptr);
    return img;
}

// Brightest channel sum among the pixel and its eight neighbours, so that a
// line between pixel centres still counts as hit.
int peak(const QImage& img, QPointF at) {
    const int x = int(std::floor(at.x())), y = int(std::floor(at.y()));
    int best = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            if (img.valid(x + dx, y + dy)) best = std::max(best, qGray(img.pixel(x + dx, y + dy)));
    return best;
}

// The wing geometry of an empty-text horizon on a view this wide.
struct Wings {
    double start, length;
};
Wings wingsFor(double width, double textWidth = 0) {
    const double cx = width / 2;
    const double gap = std::max(40.0, std::min(82.0, cx - 24 - textWidth));
    const double start = textWidth + gap + 16;
    const double length = std::min(std::max(100.0, std::min(230.0, 0.18 * width)), cx - 62 - start);
    return {start, length};
}

// The wings lie on the line through (cx, cy + p) at the roll angle, p from
// the pitch; just beside the line there is nothing.
TEST(MavLevel, HorizonFollowsPitchAndRoll) {
    const struct {
        int w, h;
        double roll, pitch;
    } cases[] = {
        {1280, 720, 0, 0},   {1280, 720, 30, 0},  {1280, 720, -45, 10}, {1280, 720, 0, 20},
        {1280, 720, 0, 90},  {1280, 720, 0, -90}, {1280, 720, 15, -30}, {1000, 600, 60, 5},
        {1000, 600, -170, 0}, {1920, 1080, 8, -12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " roll " << c.roll << " pitch " << c.pitch);
        auto* level = new MavLevel;
        level->roll = c.roll;
        level->pitch = c.pitch;
        const QImage img = render(level, QSize(c.w, c.h));
        delete level;

        const double cx = c.w / 2.0, cy = c.h / 2.0;
        const double limit = cy - 20;
        const double p = std::clamp(0.64 * cy * std::tan(c.pitch * kDeg) / std::tan(20 * kDeg), -limit, limit);
        if (c.pitch == 20) {
            EXPECT_NEAR(p, 0.64 * cy, 1e-9);
        }
        const Wings wing = wingsFor(c.w);
        ASSERT_GE(wing.length, 60);
        const QPointF along(std::cos(c.roll * kDeg), -std::sin(c.roll * kDeg));
        const QPointF across(-along.y(), along.x());
        const QPointF origin(cx, cy + p);
        int checked = 0;
        for (double side : {-1.0, 1.0}) {
            for (double d : {wing.start + 6, wing.start + wing.length / 2, wing.start + wing.length - 6}) {
                const QPointF on = origin + side * d * along;
                if (!img.rect().adjusted(10, 10, -10, -10).contains(on.toPoint())) continue;  // off screen
                ++checked;
                EXPECT_GE(peak(img, on), 150) << "side " << side << " at " << d;
                EXPECT_LE(peak(img, on + 7 * across), 30) << "side " << side << " at " << d;
                EXPECT_LE(peak(img, on - 7 * across), 30) << "side " << side << " at " << d;
            }
            // Nothing past the wing's outer end on the line (the side marks
            // sit further out when the line is level).
            EXPECT_LE(peak(img, origin + side * (wing.start + wing.length + 5) * along), 30);
        }
        EXPECT_GE(checked, 3);
    }
}

// Along the centre row of a level horizon on a 1280-pixel view: fixed marks
// 30..72, wings 98..328, side marks 340..366 on each side of the centre.
TEST(MavLevel, CentreRowGeometry) {
    const Wings wing = wingsFor(1280);
    EXPECT_DOUBLE_EQ(wing.start, 98);
    EXPECT_DOUBLE_EQ(wing.length, 230);
    auto* level = new MavLevel;
    const QImage img = render(level, QSize(1280, 720));
    delete level;
    const struct {
        int offset;
        bool lit;
    } row[] = {
        {27, false}, {33, true},  {50, true},  {70, true},  {76, false}, {85, false}, {95, false},
        {101, true}, {200, true}, {325, true}, {331, false}, {337, false}, {343, true}, {363, true},
        {369, false}, {400, false}, {600, false},
    };
    for (const auto& r : row) {
        for (int side : {-1, 1}) {
            // The pixel whose centre is that far from the centre line.
            const int x = side > 0 ? 640 + r.offset : 639 - r.offset;
            const int grey = qGray(img.pixel(x, 360));
            if (r.lit)
                EXPECT_GE(grey, 140) << side * r.offset;
            else
                EXPECT_LE(grey, 20) << side * r.offset;
        }
    }
    // The chevron: above the centre, dimmer than the marks.
    EXPECT_GE(peak(img, QPointF(640, 354)), 80);
    EXPECT_LE(qGray(img.pixel(640, 370)), 20);
}

// Too narrow a view for wings: the symbol and side marks remain, the
// horizon row stays empty.
TEST(MavLevel, NarrowViewHasNoWings) {
    const Wings narrow = wingsFor(300);
    EXPECT_LT(narrow.length, 60);
    for (int width : {300, 1280}) {
        SCOPED_TRACE(width);
        auto* level = new MavLevel;
        level->pitch = 10;
        const QImage img = render(level, QSize(width, 300));
        delete level;
        const double cx = width / 2.0;
        const int horizonY = int(150 + 0.64 * 150 * std::tan(10 * kDeg) / std::tan(20 * kDeg));
        const int lit = countPixels(img, QRect(0, horizonY - 4, width, 9), [](QRgb c) { return qGray(c) > 60; });
        if (width == 300) {
            EXPECT_EQ(lit, 0);
            // Side marks at 94..120 from the centre: E0 = 82 (the text gap), E = 94.
            for (int side : {-1, 1}) {
                EXPECT_GE(qGray(img.pixel(int(cx + side * 107), 150)), 140);
                EXPECT_GE(qGray(img.pixel(int(cx + side * 50), 150)), 140);
                EXPECT_LE(qGray(img.pixel(int(cx + side * 85), 150)), 20);
                EXPECT_LE(qGray(img.pixel(int(cx + side * 126), 150)), 20);
            }
        } else {
            EXPECT_GT(lit, 600);
        }
    }
}

// The texts: altitude ending g left of the centre, speed starting g right
// of it, the armed state centred below; the gap and the wings make room
// for the wider of the two side texts even when the other is empty.
TEST(MavLevel, TextsAroundTheCentre) {
    const struct {
        QString arm, alt, speed;
    } cases[] = {
        {"ARM", "120 м", "12.5 м/с"},
        {"DISARM", "", "1234.5 м/с"},
        {"", "8848 м", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.arm + "|" + c.alt + "|" + c.speed).toStdString());
        auto* level = new MavLevel;
        level->armText = c.arm;
        level->altText = c.alt;
        level->speedText = c.speed;
        QFont f = level->font();
        f.setBold(true);
        f.setPixelSize(19);
        const QFontMetricsF fm(f);
        const double tw = std::max(fm.horizontalAdvance(c.alt), fm.horizontalAdvance(c.speed));
        const QImage img = render(level, QSize(1280, 720));
        delete level;

        const Wings wing = wingsFor(1280, tw);
        const double g = wing.start - tw - 16;
        EXPECT_DOUBLE_EQ(g, 82);
        auto lit = [](QRgb p) { return qGray(p) > 60; };
        const QRect leftText(int(640 - g - tw - 4), 335, int(tw + 6), 30);
        const QRect rightText(int(640 + g - 2), 335, int(tw + 6), 30);
        const QRect below(540, 370, 200, 40);

        const QRect altInk = inkBox(img, leftText, lit);
        if (c.alt.isEmpty()) {
            EXPECT_TRUE(altInk.isEmpty());
        } else {
            EXPECT_NEAR(altInk.right() + 1, 640 - g, 3);
        }
        const QRect speedInk = inkBox(img, rightText, lit);
        if (c.speed.isEmpty()) {
            EXPECT_TRUE(speedInk.isEmpty());
        } else {
            EXPECT_NEAR(speedInk.left(), 640 + g, 3);
        }
        const QRect armInk = inkBox(img, below, lit);
        if (c.arm.isEmpty()) {
            EXPECT_TRUE(armInk.isEmpty());
        } else {
            EXPECT_NEAR(armInk.center().x() + 0.5, 640, 3);
            EXPECT_NEAR(armInk.bottom() + 1, 400, 2);  // baseline 40 below the centre
        }
        // The wings start right after the room for the texts.
        for (int side : {-1, 1}) {
            EXPECT_GE(qGray(img.pixel(int(640 + side * (wing.start + 4)), 360)), 140);
            EXPECT_LE(qGray(img.pixel(int(640 + side * (wing.start - 4)), 360)), 20);
        }
    }
}

}  // namespace
