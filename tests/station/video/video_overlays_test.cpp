// Overlays and detection boxes as a person sees them: the seven placements
// checked by geometry and by the pixels of a grab, before and after a
// resize; boxes and captions drawn where the normalised box falls on the
// drawn frame, in the colour of their confidence, with the caption's text.
#include "tests/station/video/video_test_support.h"

#include <QPainter>

#include <limits>

#include "station/video/video_widget.h"

namespace {

using namespace videotest;

using VideoOverlaysTest = VideoTest;

// A plain panel of one colour and a fixed size.
std::unique_ptr<QLabel> panel(QWidget* parent, QSize size, const char* colour) {
    auto label = std::make_unique<QLabel>(parent);
    label->setFixedSize(size);
    label->setStyleSheet(QStringLiteral("background:%1;").arg(QLatin1String(colour)));
    label->show();
    return label;
}

void presentSolid(VideoWidget& w, int width, int height, QRgb colour) {
    GstBuffer* b = solidBuffer(width, height, width * 4, colour);
    VideoWidgetProbe::present(w, b, width, height, width * 4);
    gst_buffer_unref(b);
    w.update();
}

TEST_F(VideoOverlaysTest, SevenPlacementsKeepTheirPlaces) {
    auto w = shownWidget(1000, 600);
    auto top1 = panel(w.get(), {50, 30}, "#ff0000");
    auto top2 = panel(w.get(), {50, 30}, "#00ff00");
    auto bottom1 = panel(w.get(), {100, 40}, "#0000ff");
    auto bottom2 = panel(w.get(), {60, 40}, "#ffff00");
    auto centre = panel(w.get(), {200, 100}, "#00ffff");
    auto corner1 = panel(w.get(), {80, 100}, "#ff00ff");
    auto corner2 = panel(w.get(), {120, 40}, "#ff8000");
    auto topCentre = panel(w.get(), {300, 40}, "#8000ff");
    auto level = panel(w.get(), {10, 10}, "#404040");
    level->setMinimumSize(0, 0);
    level->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    // The HUD is see-through but for a marker in its middle.
    QWidget hud(w.get());
    hud.show();
    QLabel marker(&hud);
    marker.setStyleSheet(QStringLiteral("background:#ffffff;"));
    marker.show();

    w->addTopOverlay(top1.get());
    w->addTopOverlay(top2.get());
    w->addBottomOverlay(bottom1.get());
    w->addBottomOverlay(bottom2.get());
    w->addCenterOverlay(centre.get());
    w->addCornerOverlay(corner1.get());
    w->addCornerOverlay(corner2.get());
    w->addTopCenterOverlay(topCentre.get());
    w->addLevelOverlay(level.get());
    w->addMavHudOverlay(&hud);

    const struct {
        QSize size;
        int inset;
    } cases[] = {{{1000, 600}, 0}, {{800, 500}, 0}, {{800, 500}, 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size.width() << "x" << c.size.height() << " inset "
                                        << c.inset);
        w->resize(c.size);
        w->setTopInset(c.inset);
        marker.setGeometry(c.size.width() / 2 - 10, c.size.height() / 2 - 10, 20, 20);
        const int W = c.size.width();
        const int H = c.size.height();
        // The rows follow through the layout, which runs from the event loop.
        const QRect topRight(W - 12 - 50, 12 + c.inset, 50, 30);
        ASSERT_TRUE(QTest::qWaitFor([&] { return top2->geometry() == topRight; }, 10000))
            << top2->x() << "," << top2->y();
        const QImage screen = grabbed(*w);
        if (c.inset == 0 && W == 1000) screen.save("/tmp/tarvex_video_overlays.png");

        // Top row: at the right edge, in the order added, 12 (plus the
        // inset) from the top.
        EXPECT_EQ(top1->geometry(), QRect(W - 12 - 50 - 6 - 50, 12 + c.inset, 50, 30));
        // Bottom row: centred as a group, 12 from the bottom.
        EXPECT_EQ(bottom1->y(), H - 12 - 40);
        EXPECT_EQ(bottom2->x(), bottom1->x() + 100 + 6);
        EXPECT_NEAR((bottom1->x() + bottom2->x() + 60) / 2.0, W / 2.0, 1.0);
        // Centre, corner stack, full-size layers, top centre.
        EXPECT_EQ(centre->geometry(), QRect((W - 200) / 2, (H - 100) / 2, 200, 100));
        EXPECT_EQ(corner2->geometry(), QRect(W - 120 - 12, H - 12 - 40, 120, 40));
        EXPECT_EQ(corner1->geometry(), QRect(W - 80 - 12, H - 12 - 40 - 12 - 100, 80, 100));
        EXPECT_EQ(hud.geometry(), QRect(0, 0, W, H));
        EXPECT_EQ(level->geometry(), QRect(0, 0, W, H));
        EXPECT_EQ(topCentre->geometry(), QRect((W - 300) / 2, 12 + c.inset, 300, 40));

        const struct {
            QPoint at;
            QRgb colour;
        } pixels[] = {
            {top1->geometry().center(), qRgb(255, 0, 0)},
            {top2->geometry().center(), qRgb(0, 255, 0)},
            {bottom1->geometry().center(), qRgb(0, 0, 255)},
            {bottom2->geometry().center(), qRgb(255, 255, 0)},
            {centre->geometry().topLeft() + QPoint(5, 5), qRgb(0, 255, 255)},
            {corner1->geometry().center(), qRgb(255, 0, 255)},
            {corner2->geometry().center(), qRgb(255, 128, 0)},
            {topCentre->geometry().center(), qRgb(128, 0, 255)},
            // The level lies under everything, the HUD over everything.
            {QPoint(W / 4, H / 2), qRgb(64, 64, 64)},
            {QPoint(W / 2, H / 2), qRgb(255, 255, 255)},
        };
        for (const auto& p : pixels)
            EXPECT_EQ(screen.pixel(p.at), p.colour) << p.at.x() << "," << p.at.y();
    }

    // A corner overlay deleted elsewhere leaves no gap.
    corner2.reset();
    w->positionCornerOverlays();
    EXPECT_EQ(corner1->geometry(), QRect(800 - 80 - 12, 500 - 12 - 100, 80, 100));
    w->resize(900, 500);
    EXPECT_EQ(corner1->geometry(), QRect(900 - 80 - 12, 500 - 12 - 100, 80, 100));
}

// A top-centre overlay placed before the widget has a width stays where
// it is until the first resize; a parent the overlay already has keeps it
// visible.
TEST_F(VideoOverlaysTest, TopCentreWaitsForAWidth) {
    VideoWidget w(0);
    w.resize(0, 0);
    QLabel overlay(&w);
    overlay.setFixedSize(100, 20);
    overlay.move(7, 9);
    overlay.show();
    w.addTopCenterOverlay(&overlay);
    EXPECT_EQ(overlay.pos(), QPoint(7, 9));
    EXPECT_FALSE(overlay.isHidden());
    w.resize(500, 300);
    w.show();
    EXPECT_EQ(overlay.pos(), QPoint(200, 12));
}

// The caption as the widget should draw it, for comparison.
QImage expectedCaption(const QFont& base, const QString& text, QRgb colour) {
    QImage image(170, 20, QImage::Format_RGB32);
    image.fill(colour);
    QPainter p(&image);
    QFont font = base;
    font.setPixelSize(14);
    font.setWeight(QFont::Bold);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(QRect(0, 0, 170, 20), Qt::AlignCenter, text);
    return image;
}

TEST_F(VideoOverlaysTest, BoxesAndCaptionsFallOnTheDrawnFrame) {
    const QRgb green = qRgb(90, 200, 90);
    const QRgb amber = qRgb(220, 180, 60);
    const QRgb background = qRgb(40, 40, 40);
    const struct {
        QSize widget;
        QRectF box;
        float confidence;
        QString label;
        QRect expected;  // the outline in widget pixels
        QRgb colour;
        QString caption;
    } cases[] = {
        {{1280, 720}, {0.5, 0.25, 0.1, 0.2}, 0.874f, "car", {640, 180, 128, 144}, green, "car 87%"},
        {{1280, 720}, {0.5, 0.25, 0.1, 0.2}, 0.875f, "car", {640, 180, 128, 144}, green, "car 88%"},
        {{1280, 720}, {0.1, 0.5, 0.3, 0.3}, 0.61f, "boat", {128, 360, 384, 216}, green, "boat 61%"},
        {{1280, 720}, {0.1, 0.5, 0.3, 0.3}, 0.6f, "boat", {128, 360, 384, 216}, amber, "boat 60%"},
        {{1280, 720}, {0.2, 0.2, 0.2, 0.2}, 0.005f, "%2 x", {256, 144, 256, 144}, amber, "%2 x 1%"},
        // A frame drawn in a taller widget: boxes follow its offset.
        {{640, 480}, {0.25, 0.5, 0.5, 0.25}, 1.0f, "man", {160, 60 + 180, 320, 90}, green, "man 100%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caption.toStdString());
        auto w = shownWidget(c.widget.width(), c.widget.height());
        presentSolid(*w, 1280, 720, background);
        w->setDetections({Detection{c.box, c.label, c.confidence}});
        const QImage screen = grabbed(*w);
        const QRect& r = c.expected;
        // The 2-pixel outline runs along the box's edges; inside it stays
        // the frame.
        const QPoint edges[] = {{r.center().x(), r.top()},
                                {r.center().x(), r.top() + r.height()},
                                {r.left(), r.center().y()},
                                {r.left() + r.width(), r.center().y()}};
        for (QPoint p : edges) {
            const bool onEdge = screen.pixel(p) == c.colour ||
                                screen.pixel(p - QPoint(1, 1)) == c.colour;
            EXPECT_TRUE(onEdge) << p.x() << "," << p.y();
        }
        EXPECT_EQ(screen.pixel(r.center()), background);
        EXPECT_EQ(screen.pixel(r.left() + 4, r.top() + 4), background);
        // The caption box: 170 × 20, its bottom two rows above the box.
        const QRect captionBox(r.left(), r.top() - 22, 170, 20);
        EXPECT_EQ(screen.copy(captionBox), expectedCaption(w->font(), c.caption, c.colour));
        EXPECT_EQ(screen.pixel(r.left() + 1, r.top() - 2), background)
            << "two rows of frame between caption and box";
        if (c.caption == "car 87%") screen.save("/tmp/tarvex_video_boxes.png");

        // The boxes stay across frames until the next list, which may be
        // empty.
        presentSolid(*w, 1280, 720, background);
        EXPECT_EQ(grabbed(*w).copy(captionBox), screen.copy(captionBox));
        w->setDetections({});
        EXPECT_EQ(grabbed(*w).pixel(captionBox.center()), background);
    }
}

// Boxes from the board are outside input: one at the top edge draws its
// caption above the widget, values no screen holds or that are no number
// draw nothing wrong and keep the others.
TEST_F(VideoOverlaysTest, OddBoxesAreDrawnOrSkippedSafely) {
    auto w = shownWidget(640, 360);
    presentSolid(*w, 640, 360, qRgb(0, 0, 0));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double huge = 1e300;
    w->setDetections({
        Detection{QRectF(0.0, 0.0, 0.5, 0.5), "top", 0.9f},
        Detection{QRectF(huge, -huge, huge, huge), "far", 0.9f},
        Detection{QRectF(nan, 0.1, 0.1, 0.1), "nan", 0.9f},
        Detection{QRectF(0.1, 0.1, 0.1, 0.1), "nan confidence",
                  std::numeric_limits<float>::quiet_NaN()},
        Detection{QRectF(0.75, 0.5, 0.1, 0.1), "kept", 0.2f},
    });
    const QImage screen = grabbed(*w);
    EXPECT_EQ(screen.pixel(160, 180), qRgb(90, 200, 90)) << "the top box's bottom edge";
    EXPECT_EQ(screen.pixel(480 + 10, 180 - 12), qRgb(220, 180, 60)) << "the kept caption";
}

}  // namespace
