#include "tests/peers/video_source/video_source.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstdint>
#include <string>
#include <vector>

#include "overlay/protocol/thread_order.h"
#include "tests/peers/video_source/frame_stamp.h"

namespace orvix::test {

namespace {

// A buffer's running time: what stays the same for one picture from the
// source to the payloader, since the encoder moves its time stamps and
// their segment together.
std::uint64_t runningTime(const GstSegment* segment, GstBuffer* buffer) {
    if (!segment) return GST_BUFFER_PTS(buffer);
    return gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
}

std::uint64_t runningTimeOnPad(GstPad* pad, GstBuffer* buffer) {
    GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    const GstSegment* segment = nullptr;
    if (event) gst_event_parse_segment(event, &segment);
    const std::uint64_t t = runningTime(segment, buffer);
    if (event) gst_event_unref(event);
    return t;
}

}  // namespace

struct VideoSource::Callbacks {
    // On the test source's streaming thread: number the picture by its
    // presentation time, and draw the number in when asked to.
    static GstPadProbeReturn onPicture(GstPad* pad, GstPadProbeInfo* info, gpointer user) {
        auto* self = static_cast<VideoSource*>(user);
        const thread_order::CallbackScope scope(self);
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        if (!buffer) return GST_PAD_PROBE_OK;
        std::uint64_t number = 0;
        {
            std::lock_guard lock(self->framesMutex_);
            number = self->nextFrame_++;
            self->frameByTime_[runningTimeOnPad(pad, buffer)] = number;
        }
        self->frames_.fetch_add(1);
        if (!self->settings_.stampFrames) return GST_PAD_PROBE_OK;
        GstCaps* caps = gst_pad_get_current_caps(pad);
        GstVideoInfo vinfo;
        const bool known = caps && gst_video_info_from_caps(&vinfo, caps);
        if (caps) gst_caps_unref(caps);
        if (!known) return GST_PAD_PROBE_OK;
        buffer = gst_buffer_make_writable(buffer);
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
        GstVideoFrame frame;
        if (!gst_video_frame_map(&frame, &vinfo, buffer, GST_MAP_WRITE)) return GST_PAD_PROBE_OK;
        drawFrameStamp(static_cast<std::uint16_t>(number),
                       static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                       GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0),
                       static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1)),
                       GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1),
                       static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 2)),
                       GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 2), GST_VIDEO_FRAME_WIDTH(&frame),
                       GST_VIDEO_FRAME_HEIGHT(&frame));
        gst_video_frame_unmap(&frame);
        return GST_PAD_PROBE_OK;
    }

    static GstFlowReturn onPacket(GstAppSink* sink, gpointer user) {
        auto* self = static_cast<VideoSource*>(user);
        const thread_order::CallbackScope scope(self);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (!sample) return GST_FLOW_OK;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        // Copied out by GStreamer itself: the packet's memory comes from
        // GLib's slice allocator, which passes it between threads out of
        // ThreadSanitizer's sight, so reading it in place would look like a
        // race with the payloader that wrote the packet before it.
        std::vector<std::uint8_t> packet(buffer ? gst_buffer_get_size(buffer) : 0);
        if (!packet.empty() && gst_buffer_extract(buffer, 0, packet.data(), packet.size()) == packet.size()) {
            RtpPacketInfo info;
            {
                // Pictures leave the encoder in order (no B-frames), so the
                // numbers of pictures already sent can go.
                std::lock_guard lock(self->framesMutex_);
                auto it = self->frameByTime_.find(runningTime(gst_sample_get_segment(sample), buffer));
                if (it != self->frameByTime_.end()) {
                    info.frame = it->second;
                    self->frameByTime_.erase(self->frameByTime_.begin(), it);
                }
            }
            info.lastOfFrame = packet.size() >= 2 && (packet[1] & 0x80) != 0;
            self->handler_(packet.data(), packet.size(), info);
            // Notified under the lock: stop() takes it once the streaming
            // threads are stopped, which orders this call's last use of the
            // condition before its end where ThreadSanitizer can see it (the
            // join itself runs inside GStreamer).
            std::lock_guard lock(self->waitMutex_);
            self->packets_.fetch_add(1);
            self->packetArrived_.notify_all();
        }
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }
};

VideoSource::VideoSource(VideoSourceSettings settings, RtpPacketHandler handler)
    : settings_(std::move(settings)), handler_(std::move(handler)) {}

VideoSource::~VideoSource() { stop(); }

bool VideoSource::start(std::string& error) {
    if (pipeline_) return true;
    {
        // The times of a pipeline stopped before start again from zero.
        std::lock_guard lock(framesMutex_);
        frameByTime_.clear();
    }
    const VideoSourceSettings& s = settings_;
    // Numbers only go into the description; the pattern is set by name on
    // the element afterwards.
    const std::string description =
        "videotestsrc name=src is-live=true ! video/x-raw,format=I420,width=" +
        std::to_string(s.width) + ",height=" + std::to_string(s.height) +
        ",framerate=" + std::to_string(s.fps) +
        "/1 ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=" +
        std::to_string(s.keyInterval) + " bitrate=" + std::to_string(s.bitrateKbps) +
        " ! video/x-h264,profile=constrained-baseline ! rtph264pay config-interval=-1 pt=96 "
        "mtu=" +
        std::to_string(s.mtu) + " ! appsink name=out sync=false";
    GError* parseError = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &parseError);
    if (!pipeline || parseError) {
        error = parseError ? parseError->message : "the pipeline could not be built";
        if (parseError) g_error_free(parseError);
        if (pipeline) gst_object_unref(pipeline);
        return false;
    }
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_util_set_object_arg(G_OBJECT(src), "pattern", s.pattern.c_str());
    if (s.background != 0) g_object_set(src, "background-color", guint(s.background), nullptr);
    GstPad* srcPad = gst_element_get_static_pad(src, "src");
    gst_pad_add_probe(srcPad, GST_PAD_PROBE_TYPE_BUFFER, &Callbacks::onPicture, this, nullptr);
    gst_object_unref(srcPad);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &Callbacks::onPacket;
    gst_app_sink_set_callbacks(GST_APP_SINK(out), &callbacks, this, nullptr);
    gst_object_unref(out);
    gst_object_unref(src);
    {
        std::lock_guard lock(framesMutex_);
        frameByTime_.clear();
        nextFrame_ = 0;
    }
    // GStreamer hands the work to its streaming threads (GLib's pooled
    // threads, often started before this source was built) and takes it
    // back at the null state under GLib's own locks: shown to
    // ThreadSanitizer on the source's address, which each callback acquires.
    thread_order::release(this);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        GstBus* bus = gst_element_get_bus(pipeline);
        GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        error = "the test video would not start";
        if (msg) {
            GError* err = nullptr;
            gst_message_parse_error(msg, &err, nullptr);
            if (err) {
                error += std::string(": ") + err->message;
                g_error_free(err);
            }
            gst_message_unref(msg);
        }
        gst_object_unref(bus);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        thread_order::acquire(this);
        gst_object_unref(pipeline);
        return false;
    }
    pipeline_ = pipeline;
    return true;
}

void VideoSource::stop() {
    if (!pipeline_) return;
    // The null state joins the streaming threads, so no handler call
    // outlives this.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    thread_order::acquire(this);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    // Taken once after the threads stopped: see onPacket.
    std::lock_guard lock(waitMutex_);
}

bool VideoSource::waitForPackets(std::uint64_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(waitMutex_);
    return packetArrived_.wait_for(lock, timeout, [&] { return packets_.load() >= n; });
}

bool RtpUdpSender::open(std::uint16_t port, std::string& error) {
    if (!socket_.bindRandomLoopback(0, address_, error)) return false;
    port_.store(port);
    return true;
}

void RtpUdpSender::send(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint32_t kLoopback = 0x7F000001;
    socket_.sendTo(ipv4Endpoint(kLoopback, port_.load()), Bytes(data, data + size));
}

RtpPacketHandler RtpUdpSender::handler() {
    return [this](const std::uint8_t* data, std::size_t size, const RtpPacketInfo&) {
        send(data, size);
    };
}

}  // namespace orvix::test
