// The sticks overlay as drawn: where each dot stands for given channel
// values, the centre whenever the joystick is not live, and the 20 ms
// sampling timer.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "station/ui/sticks_overlay.h"
#include "tests/station/ui/fake_joystick.h"
#include "tests/station/ui/widget_render.h"

namespace {

bool isDot(QRgb c) { return qBlue(c) > 120 && qRed(c) < 60; }

// Centres of the left and right dots as drawn over black.
std::pair<QPointF, QPointF> dots(SticksOverlay* overlay) {
    Backdrop host(Qt::black, QSize(176, 88));
    host.hold(overlay);
    const QImage img = host.picture();
    overlay->setParent(nullptr);
    const auto left = centroid(img, QRect(0, 0, 88, 88), isDot);
    const auto right = centroid(img, QRect(88, 0, 88, 88), isDot);
    EXPECT_TRUE(left && right);
    // Pixel (x, y) covers x..x+1: its centre is half a pixel further on.
    const QPointF half(0.5, 0.5);
    return {left.value_or(QPointF(-1, -1)) + half, right.value_or(QPointF(-1, -1)) + half};
}

TEST(SticksOverlay, Shape) {
    SticksOverlay overlay(nullptr);
    EXPECT_EQ(overlay.size(), QSize(176, 88));
    EXPECT_EQ(overlay.minimumSize(), overlay.maximumSize());
    EXPECT_TRUE(overlay.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(overlay.testAttribute(Qt::WA_TransparentForMouseEvents));
    for (qint16 v : overlay.channels()) EXPECT_EQ(v, -32767);

    Backdrop host(Qt::black, QSize(176, 88));
    auto* shown = new SticksOverlay(nullptr);
    host.hold(shown);
    const QImage img = host.picture();
    for (int x0 : {4, 96}) {
        SCOPED_TRACE(x0);
        // Translucent light box, its lighter edge, the grey cross hair.
        const QRgb fill = img.pixel(x0 + 20, 20);
        EXPECT_NEAR(qRed(fill), 233 * 64 / 255, 3);
        EXPECT_GT(qRed(img.pixel(x0 + 40, 4)), qRed(fill) + 20);
        // A one-pixel line on a whole coordinate shares two pixel columns.
        EXPECT_GT(std::max(qRed(img.pixel(x0 + 38, 20)), qRed(img.pixel(x0 + 39, 20))), qRed(fill) + 8);
        EXPECT_GT(std::max(qRed(img.pixel(x0 + 20, 42)), qRed(img.pixel(x0 + 20, 43))), qRed(fill) + 8);
        EXPECT_TRUE(isDark(img.pixel(x0 - 2, 40), 2));
        EXPECT_TRUE(isDark(img.pixel(x0 + 40, 86), 2));
    }
}

TEST(SticksOverlay, DotPositions) {
    // Left box: channel 3 across, channel 2 up; right box: channel 0 across,
    // channel 1 up. Dot x = x0 + 3 + 72 f, y = 8 + 72 (1 - f).
    const struct {
        const char* name;
        bool connected, data;
        qint16 ch0, ch1, ch2, ch3;
        QPointF left, right;
    } cases[] = {
        {"centred sticks", true, true, 0, 0, 0, 0, {43, 44}, {135, 44}},
        {"low extremes", true, true, -32767, -32767, -32767, -32767, {7, 80}, {99, 80}},
        {"beyond the low end", true, true, -32768, -32768, -32768, -32768, {7, 80}, {99, 80}},
        {"high extremes", true, true, 32767, 32767, 32767, 32767, {79, 8}, {171, 8}},
        {"mixed", true, true, 32767, -32767, 32767, -32767, {7, 8}, {171, 80}},
        {"quarter", true, true, 16384, -16384, -16384, 16384, {61, 62}, {153, 62}},
        {"not connected", false, true, 32767, 32767, 32767, 32767, {43, 44}, {135, 44}},
        {"no data", true, false, 32767, -32767, 32767, -32767, {43, 44}, {135, 44}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeJoystick joy;
        joy.connected = c.connected;
        joy.data = c.data;
        joy.state[0] = c.ch0;
        joy.state[1] = c.ch1;
        joy.state[2] = c.ch2;
        joy.state[3] = c.ch3;
        auto* overlay = new SticksOverlay(&joy);
        overlay->sample();
        EXPECT_EQ(overlay->channels(), joy.state);  // sampled even when not live
        const auto [left, right] = dots(overlay);
        delete overlay;
        EXPECT_NEAR(left.x(), c.left.x(), 0.3);
        EXPECT_NEAR(left.y(), c.left.y(), 0.3);
        EXPECT_NEAR(right.x(), c.right.x(), 0.3);
        EXPECT_NEAR(right.y(), c.right.y(), 0.3);
    }

    auto* detached = new SticksOverlay(nullptr);
    detached->sample();
    const auto [left, right] = dots(detached);
    delete detached;
    EXPECT_NEAR(left.x(), 43, 0.3);
    EXPECT_NEAR(right.y(), 44, 0.3);
}

// The overlay samples by itself every 20 ms, visible or not, and a dot
// returns to the centre when the joystick stops being live.
TEST(SticksOverlay, SamplesOnItsOwn) {
    FakeJoystick joy;
    SticksOverlay overlay(&joy);
    joy.state[0] = 32767;
    joy.state[1] = 1234;
    EXPECT_TRUE(QTest::qWaitFor([&] { return overlay.channels() == joy.state; }, 30000));
    joy.state[1] = -4321;
    EXPECT_TRUE(QTest::qWaitFor([&] { return overlay.channels()[1] == -4321; }, 30000));

    auto* shown = new SticksOverlay(&joy);
    joy.state[0] = 32767;
    joy.state[1] = 32767;
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown->channels() == joy.state; }, 30000));
    EXPECT_NEAR(dots(shown).second.x(), 171, 0.3);
    joy.connected = false;
    EXPECT_NEAR(dots(shown).second.x(), 135, 0.3);
    delete shown;
}

// A joystick that is a QObject, like the HID handler: once it is deleted
// the overlay draws its dots at the centre and keeps sampling safely.
TEST(SticksOverlay, DeletedJoystickIsNotLive) {
    struct ObjectJoystick : QObject, FakeJoystick {};
    auto* joy = new ObjectJoystick;
    joy->state[0] = 32767;
    auto* overlay = new SticksOverlay(joy);
    overlay->sample();
    EXPECT_NEAR(dots(overlay).second.x(), 171, 0.3);
    delete joy;
    overlay->sample();
    EXPECT_NEAR(dots(overlay).second.x(), 135, 0.3);
    EXPECT_EQ(overlay->channels()[0], -32767);
    delete overlay;
}

}  // namespace
