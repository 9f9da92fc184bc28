/*
 * Checks that an MP4-style recording claims the length its pictures really have. One pass asks
 * GStreamer's discoverer what the file says of itself; a second demuxes and decodes the H.264
 * track, measuring the time from first picture to last. While that runs, a pad probe on the
 * streaming thread counts samples whose times fail to advance, and the calling thread reads the
 * count once the pipeline has stopped. The expectations at the end compare both passes, allowing
 * for the last picture's own duration.
 */
#include "tests/station/video/recording_length.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <QUrl>

#include <atomic>
#include <memory>

#include "overlay/protocol/thread_order.h"

namespace recording {

namespace {

// Counts the samples leaving the demuxer whose time is not after the one
// before: the file's own times, before a decoder smooths them.
struct SampleOrder {
    // Touched only by the probe, and unset until the first buffer that carries a time.
    GstClockTime last = GST_CLOCK_TIME_NONE;
    std::atomic<int> notLater{0};
    static GstPadProbeReturn onSample(GstPad*, GstPadProbeInfo* info, gpointer user) {
        auto& order = *static_cast<SampleOrder*>(user);
        const orvix::thread_order::CallbackScope scope(&order);
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
        // Equal times count too, and the comparison is with the previous sample, not the highest
        // so far: 0, 40, 40, 30, 50 ms gives 2, for the second 40 and the 30.
        if (GST_CLOCK_TIME_IS_VALID(order.last) && GST_BUFFER_PTS(buffer) <= order.last) ++order.notLater;
        order.last = GST_BUFFER_PTS(buffer);
        return GST_PAD_PROBE_OK;
    }
};

}  // namespace

Discovered discover(const QString& path) {
    Discovered d;
    GError* error = nullptr;
    GstDiscoverer* discoverer = gst_discoverer_new(20 * GST_SECOND, &error);
    if (!discoverer) return d;
    const QByteArray uri = QUrl::fromLocalFile(path).toEncoded();
    GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, uri.constData(), &error);
    if (error) g_error_free(error);
    // A timeout or a missing plugin also yields a result other than OK, so the fields below are
    // filled only after a complete discovery.
    if (info && gst_discoverer_info_get_result(info) == GST_DISCOVERER_OK) {
        d.ok = true;
        d.seconds = double(gst_discoverer_info_get_duration(info)) / GST_SECOND;
        GstDiscovererStreamInfo* top = gst_discoverer_info_get_stream_info(info);
        if (GstCaps* caps = gst_discoverer_stream_info_get_caps(top)) {
            d.container = gst_structure_get_name(gst_caps_get_structure(caps, 0));
            gst_caps_unref(caps);
        }
        gst_discoverer_stream_info_unref(top);
        GList* streams = gst_discoverer_info_get_video_streams(info);
        if (streams) {
            auto* v = static_cast<GstDiscovererVideoInfo*>(streams->data);
            d.width = int(gst_discoverer_video_info_get_width(v));
            d.height = int(gst_discoverer_video_info_get_height(v));
            if (GstCaps* caps = gst_discoverer_stream_info_get_caps(GST_DISCOVERER_STREAM_INFO(v))) {
                d.video = gst_structure_get_name(gst_caps_get_structure(caps, 0));
                gst_caps_unref(caps);
            }
        }
        gst_discoverer_stream_info_list_free(streams);
    }
    if (info) gst_discoverer_info_unref(info);
    g_object_unref(discoverer);
    return d;
}

Decoded decodeAll(const QString& path) {
    const QByteArray description =
        "filesrc location=\"" + path.toUtf8() +
        "\" ! qtdemux ! h264parse name=parse ! avdec_h264 ! videoconvert ! video/x-raw,format=BGRA ! "
        "appsink name=out sync=false";
    GstElement* pipeline = gst_parse_launch(description.constData(), nullptr);
    if (!pipeline) return {};
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    // On the heap: once, ThreadSanitizer held the streaming thread's first
    // read of it against an older write of the main thread's at the same
    // stack address, made under the display pipeline's locks.
    const auto owned = std::make_unique<SampleOrder>();
    SampleOrder& order = *owned;
    // Must precede adding the probe, since from then on the streaming thread may use the same
    // object.
    orvix::thread_order::release(&order);
    GstElement* parse = gst_bin_get_by_name(GST_BIN(pipeline), "parse");
    // The parser's sink pad sees buffers just as qtdemux sends them, before parser or decoder can
    // alter their times.
    GstPad* samples = gst_element_get_static_pad(parse, "sink");
    gst_pad_add_probe(samples, GST_PAD_PROBE_TYPE_BUFFER, &SampleOrder::onSample, &order, nullptr);
    gst_object_unref(samples);
    gst_object_unref(parse);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    Decoded decoded;
    GstClockTime first = GST_CLOCK_TIME_NONE;
    // A null sample ends the loop, at end of stream or after 20 s without a picture.
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 20 * GST_SECOND)) {
        const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
        int width = 0, height = 0;
        gst_structure_get_int(s, "width", &width);
        gst_structure_get_int(s, "height", &height);
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            // The QImage only wraps the mapped memory, so the deep copy has to be made before the
            // unmap. BGRA bytes match ARGB32 on a little-endian machine.
            decoded.last = QImage(map.data, width, height, width * 4, QImage::Format_ARGB32).copy();
            gst_buffer_unmap(buffer, &map);
        }
        if (first == GST_CLOCK_TIME_NONE) {
            first = GST_BUFFER_PTS(buffer);
            decoded.firstSeconds = double(first) / GST_SECOND;
        }
        // Measured between picture starts, so 25 pictures 0.04 s apart give 0.96, not 1.00.
        decoded.seconds = double(GST_BUFFER_PTS(buffer) - first) / GST_SECOND;
        ++decoded.pictures;
        gst_sample_unref(sample);
    }
    // Stopping joins the streaming threads, so the probe can no longer run when the count is read
    // and its owner destroyed.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    orvix::thread_order::acquire(&order);
    decoded.notLater = order.notLater;
    gst_object_unref(out);
    gst_object_unref(pipeline);
    return decoded;
}

// With 0.96 s of pictures and 0.04 s frames, the file may claim 0.955 to 1.045 s.
void expectTheFileLastsAsItsPictures(const Discovered& d, const Decoded& decoded, double frameSeconds) {
    EXPECT_NEAR(d.seconds, decoded.seconds + frameSeconds, frameSeconds + 0.005)
        << "the file says " << d.seconds << " s for " << decoded.seconds << " s of pictures";
}

// A failed ASSERT leaves only this function; the calling test carries on.
void expectItLastsAsItsPictures(const QString& path, int minPictures, double frameSeconds) {
    const Discovered d = discover(path);
    ASSERT_TRUE(d.ok) << path.toStdString();
    const Decoded decoded = decodeAll(path);
    ASSERT_GT(decoded.pictures, minPictures);
    EXPECT_LT(decoded.firstSeconds, frameSeconds);
    expectTheFileLastsAsItsPictures(d, decoded, frameSeconds);
}

}  // namespace recording
