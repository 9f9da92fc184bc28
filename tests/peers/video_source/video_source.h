// The board's video as the test peers send it: a live GStreamer test
// picture, encoded as H.264 the way a small board encodes it (x264 with
// zero-latency tuning, constrained-baseline profile) and cut into RTP
// packets, each handed to a callback as it leaves the payloader. The same
// source feeds the video widget's tests (through RtpUdpSender), the latency
// benchmark and the test board's video stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "tests/peers/common/peer_socket.h"

typedef struct _GstElement GstElement;

namespace orvix::test {

// What the source sends.
struct VideoSourceSettings {
    // A pattern name of GStreamer's videotestsrc: "smpte", "red", "ball", ...
    std::string pattern = "smpte";
    // The background of the patterns that have one ("ball", "pinwheel",
    // ...) as 0xAARRGGBB; 0 keeps GStreamer's black.
    std::uint32_t background = 0;
    int width = 640;
    int height = 360;
    int fps = 30;
    // Frames between key frames, and the encoder's bit rate in kbit/s.
    int keyInterval = 15;
    int bitrateKbps = 2000;
    // Largest RTP packet in bytes.
    int mtu = 1200;
    // Draw the frame number into each picture (frame_stamp.h), so that a
    // receiver knows which frame it shows.
    bool stampFrames = false;
};

// One RTP packet as it left the payloader.
struct RtpPacketInfo {
    // Number of the picture it belongs to, counted from 0 at start.
    std::uint64_t frame = 0;
    // Set on the last packet of a picture (the RTP marker bit).
    bool lastOfFrame = false;
};

using RtpPacketHandler =
    std::function<void(const std::uint8_t* data, std::size_t size, const RtpPacketInfo& info)>;

class VideoSource {
public:
    // The handler runs on GStreamer's streaming thread, once per packet, in
    // sending order; the bytes are valid only during the call.
    VideoSource(VideoSourceSettings settings, RtpPacketHandler handler);
    ~VideoSource();
    VideoSource(const VideoSource&) = delete;
    VideoSource& operator=(const VideoSource&) = delete;

    // Builds the pipeline and sets it playing; false with GStreamer's reason
    // when an element is missing or refuses to start. gst_init must have
    // run. A running source is left as it is.
    bool start(std::string& error);
    // Stops the pipeline; no handler call runs after it returns.
    void stop();
    bool running() const { return pipeline_ != nullptr; }

    // Packets and pictures handed to the handler since construction.
    std::uint64_t packetsSent() const { return packets_.load(); }
    std::uint64_t framesSent() const { return frames_.load(); }
    // Waits until at least n packets were sent in all; false on time-out.
    bool waitForPackets(std::uint64_t n, std::chrono::milliseconds timeout) const;

    const VideoSourceSettings& settings() const { return settings_; }

private:
    struct Callbacks;
    friend struct Callbacks;

    VideoSourceSettings settings_;
    RtpPacketHandler handler_;
    GstElement* pipeline_ = nullptr;
    // Picture numbers by running time, from the source to the packets.
    std::mutex framesMutex_;
    std::map<std::uint64_t, std::uint64_t> frameByTime_;
    std::uint64_t nextFrame_ = 0;
    std::atomic<std::uint64_t> packets_{0};
    std::atomic<std::uint64_t> frames_{0};
    mutable std::mutex waitMutex_;
    mutable std::condition_variable packetArrived_;
};

// Sends each packet as one UDP datagram from a random 127.0.A.B to
// 127.0.0.1 at a port: the path from the station's link to its video
// pipeline.
class RtpUdpSender {
public:
    // Opens the socket and aims it at 127.0.0.1:port; false with a reason.
    bool open(std::uint16_t port, std::string& error);
    // Aims the open socket at another port.
    void retarget(std::uint16_t port) { port_.store(port); }
    // Where the packets come from: the bound address (host order) and port.
    std::uint32_t address() const { return address_; }
    std::uint16_t localPort() const { return socket_.local().Port; }
    void send(const std::uint8_t* data, std::size_t size);
    // A packet handler that sends through this socket.
    RtpPacketHandler handler();

private:
    PeerSocket socket_;
    std::uint32_t address_ = 0;
    std::atomic<std::uint16_t> port_{0};
};

}  // namespace orvix::test
