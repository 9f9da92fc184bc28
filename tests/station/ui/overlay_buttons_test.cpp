// The two overlay buttons: size, texts, and the background colours their
// style sheets give at rest and while pressed, as drawn over black.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <functional>
#include <memory>

#include "station/ui/overlay_buttons.h"
#include "tests/station/ui/widget_render.h"

namespace {

// A colour of alpha a over black.
QColor overBlack(int r, int g, int b, int a) { return QColor(r * a / 255, g * a / 255, b * a / 255); }

TEST(OverlayButtons, LookAndPress) {
    const struct {
        const char* name;
        std::function<QPushButton*()> make;
        QString text;
        QSize size;
        QColor rest, pressed;
    } cases[] = {
        {"disconnect", [] { return new DisconnectButton; }, "Отключиться", {160, 30},
         overBlack(20, 24, 34, 150), overBlack(196, 15, 29, 210)},
        {"overlay", [] { return new OverlayButton("Запись"); }, "Запись", {120, 32}, overBlack(50, 50, 50, 200),
         overBlack(30, 30, 30, 220)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Backdrop host(Qt::black, QSize(200, 60));
        QPushButton* button = c.make();
        host.hold(button, QPoint(10, 10));
        EXPECT_EQ(button->text(), c.text);
        EXPECT_EQ(button->size(), c.size);
        EXPECT_EQ(button->minimumSize(), button->maximumSize());

        // Sampled near the left edge, clear of the corner radius and the text.
        const QPoint probe(10 + 9, 10 + c.size.height() / 2);
        EXPECT_TRUE(near(host.picture().pixel(probe), c.rest, 4));
        QSignalSpy clicks(button, &QPushButton::clicked);
        QTest::mousePress(button, Qt::LeftButton, {}, QPoint(20, c.size.height() / 2));
        EXPECT_TRUE(button->isDown());
        EXPECT_TRUE(near(host.picture().pixel(probe), c.pressed, 4));
        QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(20, c.size.height() / 2));
        EXPECT_EQ(clicks.count(), 1);

        // The text itself is drawn in a light colour.
        const QImage img = host.picture();
        EXPECT_GT(countPixels(img, button->geometry(), [](QRgb p) { return isBright(p, 180); }), 30);
    }

    DisconnectButton disconnect;
    EXPECT_EQ(disconnect.toolTip(), "Отключиться от устройства");
    EXPECT_EQ(disconnect.cursor().shape(), Qt::PointingHandCursor);
}

}  // namespace
