// The hand-over of frames into the three buffers, with buffers made up in
// memory: which buffer the next frame takes, rows copied by their stride,
// buffers too short for their rows dropped and counted, and what a paint
// shows with and without a frame.
#include "tests/station/video/video_test_support.h"

#include <QSignalSpy>

#include "station/video/video_widget.h"

namespace {

using namespace videotest;

using VideoFramesTest = VideoTest;

// Presents one solid frame and drops the buffer again.
void presentSolid(VideoWidget& w, int width, int height, int stride, QRgb colour,
                  int sizeChange = 0) {
    GstBuffer* b = solidBuffer(width, height, stride, colour, sizeChange);
    VideoWidgetProbe::present(w, b, width, height, stride);
    gst_buffer_unref(b);
}

// The next frame never goes into the front buffer or the one being
// painted; the front buffer is left as it was.
TEST_F(VideoFramesTest, NextFrameTakesAFreeBuffer) {
    const struct {
        int front, painting, next;
    } cases[] = {{0, -1, 1}, {0, 1, 2}, {1, -1, 2}, {1, 2, 0}, {2, -1, 0}, {2, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.front << "/" << c.painting);
        VideoWidget w(0);
        for (int i = 0; i < 3; ++i) {
            VideoWidgetProbe::setIndices(w, (i + 2) % 3, -1);
            presentSolid(w, 4, 2, 16, qRgb(10 * i, 0, 0));
        }
        VideoWidgetProbe::setIndices(w, c.front, c.painting);
        const QImage frontBefore = VideoWidgetProbe::frame(w, c.front).copy();
        presentSolid(w, 4, 2, 16, qRgb(0, 200, 0));
        EXPECT_EQ(VideoWidgetProbe::frontIndex(w), c.next);
        EXPECT_EQ(VideoWidgetProbe::frame(w, c.next).pixel(3, 1), qRgb(0, 200, 0));
        EXPECT_EQ(VideoWidgetProbe::frame(w, c.front), frontBefore);
    }
}

// Rows are taken at their stride; a buffer must reach the end of its last
// row or it is dropped, counted and never read; sizes that are no size
// are ignored.
TEST_F(VideoFramesTest, BuffersAreCheckedAgainstTheirRows) {
    const struct {
        int width, height, stride, sizeChange;
        bool shown;
        int dropped;
    } cases[] = {
        {4, 2, 16, 0, true, 0},     // tightly packed
        {4, 3, 24, 0, true, 0},     // padded rows
        {4, 3, 24, -8, true, 0},    // the last row's padding left off
        {4, 3, 24, -9, false, 1},   // one byte short of the last row
        {4, 2, 16, -16, false, 1},  // a row missing
        {640, 480, 2560, -2560 * 479, false, 1},
        {4, 2, 0, 0, false, 1},     // rows that do not step
        {4, 2, -16, 64, false, 1},  // rows that step backwards
        {0, 2, 16, 0, false, 0},    // no width
        {4, 0, 16, 0, false, 0},    // no height
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " stride " << c.stride
                                        << " size change " << c.sizeChange);
        VideoWidget w(0);
        const int allocStride = std::max(c.stride, 16);
        GstBuffer* b = solidBuffer(std::max(c.width, 1), std::max(c.height, 1), allocStride,
                                   qRgb(200, 100, 50), c.sizeChange);
        VideoWidgetProbe::present(w, b, c.width, c.height, c.stride);
        gst_buffer_unref(b);
        QImage frame;
        EXPECT_EQ(w.currentFrame(frame), c.shown);
        EXPECT_EQ(VideoWidgetProbe::shortBuffers(w), c.dropped);
        if (!c.shown) continue;
        EXPECT_EQ(frame.size(), QSize(c.width, c.height));
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                EXPECT_EQ(frame.pixel(x, y), qRgb(200, 100, 50)) << x << "," << y;
    }
}

// A new frame size takes a new buffer; the same size reuses it.
TEST_F(VideoFramesTest, BuffersFollowTheFrameSize) {
    VideoWidget w(0);
    presentSolid(w, 8, 4, 32, qRgb(1, 2, 3));
    presentSolid(w, 8, 4, 32, qRgb(1, 2, 3));
    presentSolid(w, 8, 4, 32, qRgb(1, 2, 3));
    const uchar* reused = VideoWidgetProbe::frame(w, 1).constBits();
    presentSolid(w, 8, 4, 32, qRgb(4, 5, 6));
    EXPECT_EQ(VideoWidgetProbe::frontIndex(w), 1);
    EXPECT_EQ(VideoWidgetProbe::frame(w, 1).constBits(), reused) << "no allocation per frame";
    presentSolid(w, 16, 2, 64, qRgb(7, 8, 9));
    QImage frame;
    ASSERT_TRUE(w.currentFrame(frame));
    EXPECT_EQ(frame.size(), QSize(16, 2));
    EXPECT_EQ(frame.pixel(15, 1), qRgb(7, 8, 9));
    EXPECT_EQ(VideoWidgetProbe::frame(w, 1).size(), QSize(8, 4));
}

// A paint with no frame is black and draws no boxes; with a frame, the
// picture fills the widget's height or width keeping its shape, centred,
// and a resize moves it.
TEST_F(VideoFramesTest, PaintShowsTheFrameScaledAndCentred) {
    auto w = shownWidget(400, 400);
    w->setDetections({Detection{QRectF(0.1, 0.1, 0.5, 0.5), QStringLiteral("car"), 0.9f}});
    QImage screen = grabbed(*w);
    for (QPoint p : {QPoint(0, 0), QPoint(200, 200), QPoint(60, 60), QPoint(399, 399)})
        EXPECT_EQ(screen.pixel(p), qRgb(0, 0, 0)) << p.x() << "," << p.y();
    EXPECT_EQ(VideoWidgetProbe::videoRect(*w), QRect());

    presentSolid(*w, 160, 90, 640, qRgb(255, 255, 255));
    w->setDetections({});
    const struct {
        QSize widget;
        QRect drawn;
    } cases[] = {
        {QSize(400, 400), QRect(0, 87, 400, 225)},
        {QSize(800, 300), QRect(133, 0, 533, 300)},
        {QSize(160, 90), QRect(0, 0, 160, 90)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.widget.width() << "x" << c.widget.height());
        w->resize(c.widget);
        screen = grabbed(*w);
        EXPECT_EQ(VideoWidgetProbe::videoRect(*w), c.drawn);
        const QRect& r = c.drawn;
        EXPECT_EQ(screen.pixel(r.center()), qRgb(255, 255, 255));
        EXPECT_EQ(screen.pixel(r.topLeft()), qRgb(255, 255, 255));
        EXPECT_EQ(screen.pixel(r.bottomRight()), qRgb(255, 255, 255));
        // Black around it where the widget is left over.
        const QPoint outside[] = {{r.left() - 1, r.center().y()},
                                  {r.center().x(), r.top() - 1},
                                  {r.center().x(), r.bottom() + 1}};
        for (QPoint p : outside) {
            if (screen.rect().contains(p)) {
                EXPECT_EQ(screen.pixel(p), qRgb(0, 0, 0)) << p.x() << "," << p.y();
            }
        }
    }
}

}  // namespace
