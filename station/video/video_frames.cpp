// The hand-over of decoded frames from GStreamer's streaming thread to the
// GUI thread through three image buffers, and the painting of the newest
// one. The streaming thread writes only into a buffer that is neither the
// front one nor the one being painted, so a paint's shallow copy never has
// to be copied deeply.
#include <gst/video/video.h>

#include <QDateTime>
#include <QMetaObject>
#include <QPainter>

#include <cstring>

#include "overlay/protocol/thread_order.h"
#include "station/base/queued_call.h"
#include "station/video/video_callbacks.h"
#include "station/video/video_widget.h"

GstFlowReturn VideoCallbacks::onNewFrame(GstAppSink* sink, gpointer user) {
    auto* widget = static_cast<VideoWidget*>(user);
    const orvix::thread_order::CallbackScope scope(widget);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
        int width = 0;
        int height = 0;
        GstCaps* caps = gst_sample_get_caps(sample);
        if (caps && gst_caps_get_size(caps) > 0) {
            const GstStructure* structure = gst_caps_get_structure(caps, 0);
            gst_structure_get_int(structure, "width", &width);
            gst_structure_get_int(structure, "height", &height);
        }
        const GstVideoMeta* meta = gst_buffer_get_video_meta(buffer);
        const int stride = meta ? meta->stride[0] : width * 4;
        widget->presentFrame(buffer, width, height, stride);
    }
    gst_sample_unref(sample);

    widget->lastDecodedMs.store(widget->clockMs());
    const int generation = widget->pipelineGeneration.load();
    // One call per frame; the widget is its context, so a call still queued
    // when the widget goes is dropped with it.
    queuedCall(widget, [widget, generation] { widget->onFrameNotified(generation); });
    return GST_FLOW_OK;
}

void VideoWidget::onFrameNotified(int generation) {
    // A notification that outlived its pipeline (stop ran while it was
    // queued) is no video.
    if (generation != pipelineGeneration.load()) return;
    hideNoLink();
    update();
}

void VideoWidget::presentFrame(GstBuffer* buffer, int width, int height, int stride) {
    if (width <= 0 || height <= 0) return;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;

    const qint64 rowBytes = qint64(width) * 4;
    // The last byte read is the end of the last row: a buffer that does not
    // reach it, or rows that do not step forward, are never read.
    const bool covered = stride > 0 && qint64(map.size) >= qint64(height - 1) * stride + rowBytes;

    QMutexLocker lock(&frameMutex);
    if (!covered) {
        ++shortBuffers;
        ++shortBuffersTotal;
        lock.unlock();
        gst_buffer_unmap(buffer, &map);
        return;
    }
    int next = (frontIndex + 1) % 3;
    if (next == paintingIndex) next = (next + 1) % 3;
    QImage& image = frames[next];
    if (image.width() != width || image.height() != height ||
        image.format() != QImage::Format_ARGB32)
        image = QImage(width, height, QImage::Format_ARGB32);
    if (image.isNull()) {
        lock.unlock();
        gst_buffer_unmap(buffer, &map);
        return;
    }
    uchar* target = image.bits();
    const qsizetype targetStride = image.bytesPerLine();
    for (int row = 0; row < height; ++row)
        std::memcpy(target + row * targetStride, map.data + qint64(row) * stride,
                    static_cast<std::size_t>(rowBytes));
    gst_buffer_unmap(buffer, &map);
    frontIndex = next;
    notePresented();
}

bool VideoWidget::currentFrame(QImage& out) {
    // A deep copy, made under the lock: a shallow one shares a buffer that
    // the streaming thread writes into again once the caller lets go of it,
    // and only Qt's reference count (not the frame lock) would order the
    // caller's reads before that write.
    QMutexLocker lock(&frameMutex);
    out = frames[frontIndex].copy();
    return !out.isNull();
}

void VideoWidget::paintEvent(QPaintEvent*) {
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);

    int drawing = 0;
    QImage image;
    {
        QMutexLocker lock(&frameMutex);
        paintingIndex = frontIndex;
        drawing = paintingIndex;
        image = frames[drawing];
        if (lastPresentMs != 0) presentLagMaxMs = std::max(presentLagMaxMs, start - lastPresentMs);
    }

    if (!image.isNull()) {
        const QSize scaled = image.size().scaled(size(), Qt::KeepAspectRatio);
        const int ox = (width() - scaled.width()) / 2;
        const int oy = (height() - scaled.height()) / 2;
        painter.drawImage(QRectF(ox, oy, scaled.width(), scaled.height()), image,
                          QRectF(0, 0, image.width(), image.height()));
        drawDetections(painter, ox, oy, scaled.width(), scaled.height());
        const QRect drawn(ox, oy, scaled.width(), scaled.height());
        if (drawn != videoRect) {
            videoRect = drawn;
            update();
        }
    }
    painter.end();
    // Let go of the buffer before it is handed back, so that the streaming
    // thread never finds it shared.
    image = QImage();
    {
        QMutexLocker lock(&frameMutex);
        if (paintingIndex == drawing) paintingIndex = -1;
    }
    const qint64 duration = QDateTime::currentMSecsSinceEpoch() - start;
    ++paintCount;
    paintTotalMs += duration;
    paintMaxMs = std::max(paintMaxMs, duration);
}
