/*
 * Plays a recorded file through a pipeline of its own and reports whether it decoded and how many
 * pictures came out. The calling thread blocks on the pipeline's bus while streaming threads count
 * pictures through the sink's handoff signal. The counter lives on the caller's stack, so the
 * pipeline must be down before the function returns.
 */
#include "tests/reliability/station_soak/recording_check.h"

#include <gst/gst.h>

#include <atomic>

namespace orvix::test {
namespace {

// Runs on a streaming thread once per buffer reaching the sink, hence the atomic counter.
void onHandoff(GstElement*, GstBuffer*, GstPad*, gpointer counter) {
    static_cast<std::atomic<std::uint64_t>*>(counter)->fetch_add(1);
}

}  // namespace

RecordingCheck decodeToEnd(const std::string& path, std::chrono::seconds timeout) {
    RecordingCheck r;
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        "filesrc name=src ! qtdemux ! h264parse ! avdec_h264 ! fakesink name=sink sync=false signal-handoffs=true",
        &error);
    if (!pipeline) {
        r.error = error ? error->message : "the decoding pipeline could not be built";
        if (error) g_error_free(error);
        return r;
    }
    // The parser can return a pipeline and still set an error for a recoverable problem.
    if (error) g_error_free(error);
    // The location is set as a property, never spliced into the launch text.
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    g_object_set(src, "location", path.c_str(), nullptr);
    gst_object_unref(src);
    std::atomic<std::uint64_t> frames{0};
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    g_signal_connect(sink, "handoff", G_CALLBACK(onHandoff), &frames);

    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* msg = gst_bus_timed_pop_filtered(
        bus, static_cast<GstClockTime>(std::chrono::nanoseconds(timeout).count()),
        static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (!msg) {
        r.error = "no end of stream within " + std::to_string(timeout.count()) + " s";
    } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError* e = nullptr;
        gst_message_parse_error(msg, &e, nullptr);
        r.error = e ? e->message : "decoding failed";
        if (e) g_error_free(e);
    } else {
        r.readable = true;
    }
    if (msg) gst_message_unref(msg);
    gst_object_unref(bus);
    // Elements must be in the NULL state before their last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    // No handoff runs once the pipeline is down.
    g_signal_handlers_disconnect_by_data(sink, &frames);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    r.frames = frames;
    // End of stream alone is not enough: a file that ends without one decoded picture counts as
    // unreadable.
    if (r.readable && r.frames == 0) {
        r.readable = false;
        r.error = "no picture in the file";
    }
    return r;
}

}  // namespace orvix::test
