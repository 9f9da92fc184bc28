// The compass tape as drawn: ticks and labels where 3.2 pixels per degree
// put them around the heading, the rounded readout, the mode line, and the
// unknown heading.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "station/ui/mav_heading.h"
#include "tests/station/ui/widget_render.h"

namespace {

constexpr int kWidth = 460;
constexpr double kCentre = 230;

QImage render(double heading, const QString& mode = QString()) {
    Backdrop host(Qt::black, QSize(kWidth, 112));
    auto* tape = new MavHeading;
    tape->heading = heading;
    tape->modeText = mode;
    host.hold(tape);
    return host.picture();
}

// Brightest pixel of the columns x-1..x+1 on a row.
int peakAt(const QImage& img, double x, int y) {
    int best = 0;
    for (int dx = -1; dx <= 1; ++dx) {
        const int px = int(std::floor(x)) + dx;
        if (img.valid(px, y)) best = std::max(best, qGray(img.pixel(px, y)));
    }
    return best;
}

struct Tick {
    double x;
    int degrees;  // 0..359
};

// Every tick of the 180-degree window around h, as the tape places them.
std::vector<Tick> ticksFor(double h) {
    std::vector<Tick> out;
    for (double d = 10 * std::floor((h - 90) / 10); d <= h + 90; d += 10) {
        double rel = std::remainder(d - h, 360.0);
        const int n = ((int(d) % 360) + 360) % 360;
        out.push_back({kCentre + 3.2 * rel, n});
    }
    return out;
}

// Runs of lit columns in a band of rows: each label is one run.
struct LitRun {
    int left, right;
};
std::vector<LitRun> litRuns(const QImage& img, int top, int bottom) {
    std::vector<LitRun> runs;
    int start = -1, lastLit = -10;
    for (int x = 0; x < img.width(); ++x) {
        bool lit = false;
        for (int y = top; y <= bottom && !lit; ++y) lit = qGray(img.pixel(x, y)) > 60;
        if (!lit) continue;
        if (x - lastLit > 6) {
            if (start >= 0) runs.push_back({start, lastLit});
            start = x;
        }
        lastLit = x;
    }
    if (start >= 0) runs.push_back({start, lastLit});
    return runs;
}

TEST(MavHeading, TicksAndLabels) {
    for (double h : {0.0, 45.0, 123.4, 270.0, 359.6, 720.0, 1e300}) {
        SCOPED_TRACE(h);
        const QImage img = render(h);
        const double wrapped = std::fmod(h, 360.0);
        const std::vector<Tick> ticks = ticksFor(wrapped);
        for (const Tick& t : ticks) {
            if (t.x < 2 || t.x > kWidth - 3) continue;  // clipped
            const bool major = t.degrees % 30 == 0;
            EXPECT_GE(peakAt(img, t.x, 27), major ? 150 : 45) << t.degrees;
            if (std::abs(t.x - kCentre) > 4) {
                EXPECT_EQ(peakAt(img, t.x, 20) >= 120, major) << t.degrees;
            }
            // Nothing half way to the next tick.
            if (std::abs(t.x + 16 - kCentre) > 4 && t.x + 16 < kWidth) {
                EXPECT_LE(peakAt(img, t.x + 16, 27), 10);
            }
        }
        // Every whole label is one run of lit columns centred on a major
        // tick, and every major tick well inside has one; the cardinal
        // letters are single glyphs, the others three digits.
        const std::vector<LitRun> runs = litRuns(img, 34, 50);
        auto runCentre = [](const LitRun& r) { return (r.left + r.right + 1) / 2.0; };
        for (const LitRun& r : runs) {
            if (r.left <= 1 || r.right >= kWidth - 2) continue;
            const Tick* match = nullptr;
            for (const Tick& t : ticks)
                if (t.degrees % 30 == 0 && std::abs(runCentre(r) - t.x) <= 2) match = &t;
            ASSERT_NE(match, nullptr) << "stray ink at " << r.left << ".." << r.right;
            const int width = r.right - r.left + 1;
            if (match->degrees % 90 == 0)
                EXPECT_LT(width, 15) << match->degrees;
            else
                EXPECT_GT(width, 15) << match->degrees;
        }
        for (const Tick& t : ticks) {
            if (t.degrees % 30 != 0 || t.x < 20 || t.x > kWidth - 20) continue;
            bool found = false;
            for (const LitRun& r : runs) found = found || std::abs(runCentre(r) - t.x) <= 2;
            EXPECT_TRUE(found) << "no label for " << t.degrees;
        }
        // The centre mark.
        EXPECT_GE(qGray(img.pixel(int(kCentre), 17)), 150);
        EXPECT_GE(qGray(img.pixel(int(kCentre), 31)), 150);
    }
}

// North at 0: "С" at the centre, "030" 96 pixels right; at 45 the centre
// mark stands between "030" and "060", 48 pixels either side.
TEST(MavHeading, NamedPositions) {
    const struct {
        double heading;
        double labelX[2];
    } cases[] = {{0, {kCentre, kCentre + 96}}, {45, {kCentre - 48, kCentre + 48}}};
    for (const auto& c : cases) {
        const QImage img = render(c.heading);
        const std::vector<LitRun> runs = litRuns(img, 34, 50);
        for (double x : c.labelX) {
            bool found = false;
            for (const LitRun& r : runs) found = found || std::abs((r.left + r.right + 1) / 2.0 - x) <= 2;
            EXPECT_TRUE(found) << c.heading << " " << x;
        }
    }
}

// The readout rounds halves away from zero and wraps 360 to 0: the rows
// above the tape look the same as those of the heading it rounds to.
TEST(MavHeading, Readout) {
    auto readout = [](double h) { return render(h).copy(0, 0, kWidth, 14); };
    const struct {
        double a, b;
        bool same;
    } cases[] = {
        {359.6, 0, true}, {359.4, 359, true}, {44.5, 45, true}, {45.4, 45, true},
        {0, 359, false},  {44.4, 45, false},  {720, 0, true},   {9.5, 10, true},
    };
    for (const auto& c : cases) EXPECT_EQ(readout(c.a) == readout(c.b), c.same) << c.a << " vs " << c.b;
    // Drawn centred on the tape.
    const QImage top = readout(123);
    const QRect ink = inkBox(top, top.rect(), [](QRgb p) { return qGray(p) > 60; });
    ASSERT_FALSE(ink.isEmpty());
    EXPECT_NEAR((ink.left() + ink.right() + 1) / 2.0, kCentre, 3);
}

TEST(MavHeading, ModeLine) {
    auto lit = [](QRgb p) { return qGray(p) > 40; };
    const QImage with = render(90, "STABILIZE");
    const QRect ink = inkBox(with, QRect(0, 60, kWidth, 52), lit);
    ASSERT_FALSE(ink.isEmpty());
    EXPECT_NEAR((ink.left() + ink.right() + 1) / 2.0, kCentre, 3);
    EXPECT_NEAR(ink.bottom() + 1, 100, 2);  // baseline 100, no descenders
    EXPECT_TRUE(inkBox(render(90), QRect(0, 60, kWidth, 52), lit).isEmpty());
}

// An unknown heading (negative, or not a number at all) draws only the
// caption at the bottom, centred.
TEST(MavHeading, UnknownHeading) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const QImage reference = render(-1);
    for (double h : {-1.0, -0.001, -400.0, nan, inf}) {
        SCOPED_TRACE(h);
        const QImage img = render(h, "LOITER");
        EXPECT_EQ(img, reference);
        const QRect ink = inkBox(img, img.rect(), [](QRgb p) { return qGray(p) > 30; });
        ASSERT_FALSE(ink.isEmpty());
        EXPECT_GE(ink.top(), 112 - 20);
        EXPECT_GE(ink.bottom(), 107);  // aligned to the bottom edge
        EXPECT_NEAR((ink.left() + ink.right() + 1) / 2.0, kCentre, 3);
    }
    MavHeading fresh;
    EXPECT_EQ(fresh.heading, -1);
    EXPECT_EQ(fresh.size(), QSize(460, 112));
}

}  // namespace
