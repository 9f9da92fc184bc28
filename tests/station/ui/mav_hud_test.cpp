// The GPS and battery readouts: their texts from the telemetry record, and
// where they sit for any text length and view size.
#include <gtest/gtest.h>

#include <QFontMetrics>

#include "station/ui/mav_hud.h"
#include "station/ui/outlined_label.h"
#include "tests/station/ui/widget_render.h"

namespace {

// Feeds telemetry records to a MavHud and checks what its two labels say, then where they sit and
// how they are painted. The first test needs no host, as it reads only label properties. The
// second puts the HUD in a Backdrop, changes text and size in turn, recomputes the expected
// geometry from font metrics, and finally examines the rendered pixels.
TEST(MavHud, Readouts) {
    MavHud hud;
    // Before the first record the labels show a dash, which keeps "no data yet" distinct from a
    // reported 0.00.
    EXPECT_EQ(hud.gpsLabel()->text(), "GPS: —");
    EXPECT_EQ(hud.batteryLabel()->text(), "Bat1: —");
    EXPECT_TRUE(hud.testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(hud.testAttribute(Qt::WA_TranslucentBackground));
    for (const OutlinedLabel* l : {hud.gpsLabel(), hud.batteryLabel()}) {
        EXPECT_EQ(l->fontSize(), 23);
        EXPECT_FALSE(l->outlineEnabled());
        EXPECT_TRUE(l->alignment() & Qt::AlignLeft);
    }
    EXPECT_EQ(hud.gpsLabel()->textColor(), QColor(200, 205, 215, 179));
    EXPECT_EQ(hud.batteryLabel()->textColor(), QColor(255, 255, 255, 179));

    // Satellites and remaining charge vary although neither appears in the expected texts. Fix
    // type 7 gives the same text as 0, and 25.2049 is cut to two decimals as 25.20.
    const struct {
        int fix;
        double volts;
        int satellites, remaining;
        const char *gps, *battery;
    } cases[] = {
        {3, 12.6, 11, 80, "GPS: 3D FIX", "Bat1: 12.60 В"},
        {0, 0, 0, -1, "GPS: No GPS", "Bat1: 0.00 В"},
        {1, 3.14159, 0, 5, "GPS: No Fix", "Bat1: 3.14 В"},
        {6, 25.2049, 30, 100, "GPS: RTK Fixed", "Bat1: 25.20 В"},
        {7, 16.8, 4, 50, "GPS: No GPS", "Bat1: 16.80 В"},
    };
    for (const auto& c : cases) {
        MavTelemetry t;
        t.valid = true;
        t.gpsFixType = c.fix;
        t.batteryVoltage = c.volts;
        t.satellites = c.satellites;
        t.batteryRemaining = c.remaining;
        hud.setTelemetry(t);
        EXPECT_EQ(hud.gpsLabel()->text(), QString(c.gps));
        EXPECT_EQ(hud.batteryLabel()->text(), QString(c.battery));
    }
}

// Each label is as wide as its text plus 4 and centred at 17 % (battery)
// or 82.3 % (GPS) of the width and 85.7 % of the height, after every
// update and every resize.
TEST(MavHud, Placement) {
    // Mid grey, 128, lies between the two thresholds used at the end, 90 and 200, so bare
    // background counts as neither dark nor bright.
    Backdrop host(QColor(128, 128, 128), QSize(1280, 720));
    auto* hud = new MavHud;
    hud->resize(1280, 720);
    host.hold(hud);

    const struct {
        QSize view;
        int fix;
        double volts;
    } cases[] = {
        {{1280, 720}, 3, 12.6}, {{1280, 720}, 6, 1234.5}, {{800, 600}, 0, 4.2}, {{1919, 1079}, 5, 11.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.view.width() << "x" << c.view.height() << " " << c.volts);
        MavTelemetry t;
        t.gpsFixType = c.fix;
        t.batteryVoltage = c.volts;
        // The second case keeps the 1280x720 view, so its resize changes nothing and the longer
        // voltage text must be re-placed by this call alone.
        hud->setTelemetry(t);
        host.resize(c.view);
        hud->resize(c.view);
        const struct {
            const OutlinedLabel* label;
            double fx;
        } readouts[] = {{hud->batteryLabel(), 0.17}, {hud->gpsLabel(), 0.823}};
        for (const auto& r : readouts) {
            QFont f = r.label->font();
            f.setPixelSize(23);
            const QFontMetrics fm(f);
            EXPECT_EQ(r.label->size(), QSize(fm.horizontalAdvance(r.label->text()) + 4, fm.height() + 6));
            const QRectF g = r.label->geometry();
            // Widget positions are whole pixels but the target is not: 1280 * 0.17 is 217.6, hence
            // the tolerance.
            EXPECT_NEAR(g.x() + g.width() / 2, c.view.width() * r.fx, 1.5);
            EXPECT_NEAR(g.y() + g.height() / 2, c.view.height() * 0.857, 1.5);
        }
    }

    // Drawn without a rim: the glyphs' light fill on the grey, no black.
    const QImage img = host.picture();
    const QRect battery = hud->batteryLabel()->geometry();
    // White at alpha 179 over grey 128 blends to about 217, above 200. The GPS colour reaches only
    // about 189 in its brightest channel, so the battery label is the one measured.
    EXPECT_GT(countPixels(img, battery, [](QRgb p) { return isBright(p, 200); }), 60);
    EXPECT_EQ(countPixels(img, img.rect(), [](QRgb p) { return isDark(p, 90); }), 0);
}

}  // namespace
