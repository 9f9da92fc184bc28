// The test video source: its packets are RTP carrying H.264 with parameter
// sets in front of every key frame, numbered and timed per picture; they
// decode to the asked size and pattern, the drawn frame numbers read back;
// stop ends the packets; the UDP sender delivers them unchanged.
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "tests/peers/video_source/frame_stamp.h"
#include "tests/peers/video_source/video_source.h"

namespace orvix::test {
namespace {

using namespace std::chrono_literals;

class VideoSourceTest : public ::testing::Test {
protected:
    // Both the sources under test and the Decoder's gst_parse_launch need GStreamer initialised,
    // so it happens once before the first test of the suite.
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

struct Packet {
    std::vector<std::uint8_t> bytes;
    RtpPacketInfo info;
};

// Collects packets from the streaming thread for the test to look at.
class PacketLog {
public:
    // The returned handler keeps a pointer to this log, so the log must outlive the source that
    // calls it. The tests declare the log first, which destroys it last. The bytes are copied
    // because they are valid only during the call.
    RtpPacketHandler handler() {
        return [this](const std::uint8_t* data, std::size_t size, const RtpPacketInfo& info) {
            std::lock_guard lock(mutex_);
            packets_.push_back({std::vector<std::uint8_t>(data, data + size), info});
            changed_.notify_all();
        };
    }
    // Waits until `frames` pictures were sent completely.
    bool waitForFrames(std::size_t frames, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            // Counts marker packets afresh on each wake-up, each bool adding 0 or 1. A picture
            // whose last packet is still to come doesn't count. The predicate is also checked
            // before the first sleep, so packets that arrived earlier are not missed.
            std::size_t complete = 0;
            for (const Packet& p : packets_) complete += p.info.lastOfFrame;
            return complete >= frames;
        });
    }
    // Hands out a copy, so a test can walk the packets without holding the lock while a source may
    // still be adding more.
    std::vector<Packet> packets() {
        std::lock_guard lock(mutex_);
        return packets_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Packet> packets_;
};

// Reads two bytes in network order: 0x12, 0x34 gives 0x1234. There is no bounds check, so the
// caller must make sure that at + 1 is inside the vector.
std::uint16_t be16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
    // The bytes are widened before the shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 |
           std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The H.264 unit types a packet carries: its own, a fragment's inner one,
// or each of an aggregate's.
std::set<int> nalTypes(const std::vector<std::uint8_t>& rtp) {
    std::set<int> types;
    // The payload starts at byte 12, after an RTP header without extension or contributing
    // sources. A fragment's inner type sits at byte 13, so packets of 13 bytes or fewer yield an
    // empty set.
    if (rtp.size() <= 13) return types;
    const int type = rtp[12] & 0x1F;
    // Type 28 is a fragment (FU-A): the first payload byte names the fragment, the second holds
    // the real unit type in its low five bits. For example 0x7C 0x85 gives 28, then 5. Every
    // fragment of a unit reports the type, not just the first.
    if (type == 28) {
        types.insert(rtp[13] & 0x1F);
    } else if (type == 24) {
        // Type 24 is an aggregate (STAP-A): each unit follows its own two-byte length. With a
        // length of 10 at offset 13, the type is read at 15 and the next length at 25. A zero
        // length or one running past the packet ends the walk, keeping the types found so far.
        for (std::size_t at = 13; at + 2 < rtp.size();) {
            const std::size_t len = be16(rtp, at);
            if (at + 2 + len > rtp.size() || len == 0) break;
            types.insert(rtp[at + 2] & 0x1F);
            at += 2 + len;
        }
    } else {
        types.insert(type);
    }
    return types;
}

TEST_F(VideoSourceTest, PacketsAreNumberedH264RtpPerPicture) {
    const VideoSourceSettings cases[] = {
        {.pattern = "smpte", .width = 320, .height = 240, .fps = 30, .keyInterval = 5, .mtu = 1200},
        {.pattern = "ball", .width = 640, .height = 360, .fps = 15, .keyInterval = 5, .mtu = 600},
    };
    for (const VideoSourceSettings& c : cases) {
        SCOPED_TRACE(c.pattern);
        PacketLog log;
        VideoSource source(c, log.handler());
        std::string error;
        ASSERT_TRUE(source.start(error)) << error;
        // With a key frame every 5 pictures, 12 complete pictures cover numbers 0, 5 and 10, which
        // leaves room for the check of at least two key frames below.
        ASSERT_TRUE(log.waitForFrames(12, 30s));
        // Stopping before the log is read fixes its size; otherwise packetsSent could run ahead of
        // the copy compared with it at the end.
        source.stop();
        const std::vector<Packet> packets = log.packets();
        ASSERT_FALSE(packets.empty());
        const std::uint32_t ssrc = be32(packets.front().bytes, 8);
        // RTP video time runs at 90 kHz, so one picture lasts 3000 ticks at 30 fps and 6000 at 15
        // fps.
        const std::uint32_t step = 90000 / c.fps;
        std::set<int> seen;
        std::uint64_t keyFrames = 0;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const auto& b = packets[i].bytes;
            // An assertion rather than an expectation, because the header reads below index into
            // the packet unchecked.
            ASSERT_GE(b.size(), 13u);
            EXPECT_LE(b.size(), static_cast<std::size_t>(c.mtu));
            EXPECT_EQ(b[0] >> 6, 2) << "RTP version";
            EXPECT_EQ(b[1] & 0x7F, 96) << "payload type";
            EXPECT_EQ(be32(b, 8), ssrc);
            EXPECT_EQ(packets[i].info.lastOfFrame, (b[1] & 0x80) != 0);
            const std::set<int> types = nalTypes(b);
            seen.insert(types.begin(), types.end());
            // Type 7 is the sequence parameter set, so this counts the packets that bring one, as
            // a measure of how often key frames are announced.
            if (types.count(7)) ++keyFrames;
            if (i == 0) continue;
            const auto& prev = packets[i - 1];
            // The sum is cut back to 16 bits, so that a sequence number of 65535 is correctly
            // followed by 0.
            EXPECT_EQ(be16(b, 2), static_cast<std::uint16_t>(be16(prev.bytes, 2) + 1));
            // Unsigned subtraction gives the right distance even when the timestamp wraps past
            // 2^32 between two packets.
            const std::uint32_t dts = be32(b, 4) - be32(prev.bytes, 4);
            if (prev.info.lastOfFrame) {
                EXPECT_EQ(packets[i].info.frame, prev.info.frame + 1);
                // One tick of tolerance absorbs rounding between nanosecond times and 90 kHz
                // ticks: a thirtieth of a second is not a whole number of nanoseconds.
                EXPECT_NEAR(double(dts), double(step), 1.0);
            } else {
                EXPECT_EQ(packets[i].info.frame, prev.info.frame);
                EXPECT_EQ(dts, 0u);
            }
        }
        EXPECT_EQ(packets.front().info.frame, 0u);
        // Parameter sets and an IDR picture in front of every key frame.
        EXPECT_TRUE(seen.count(7) && seen.count(8) && seen.count(5));
        EXPECT_GE(keyFrames, 2u);
        EXPECT_EQ(source.packetsSent(), packets.size());
    }
}

// A receiver of our own for the packets: depayload, decode, convert to
// the blue-green-red-alpha layout the station draws.
class Decoder {
public:
    Decoder() {
        GError* error = nullptr;
        // The pushed buffers carry neither type nor time, so the caps describe them and
        // do-timestamp stamps them on arrival. With sync=false the sink delivers each picture once
        // decoded instead of waiting for its clock time.
        pipeline_ = gst_parse_launch(
            "appsrc name=in is-live=true do-timestamp=true format=time caps=\"application/x-rtp,media=video,"
            "clock-rate=90000,encoding-name=H264,payload=96\" ! rtph264depay ! avdec_h264 ! "
            "videoconvert ! video/x-raw,format=BGRA ! appsink name=out sync=false",
            &error);
        EXPECT_EQ(error, nullptr);
        // The lookup returns a reference of its own. This one is held until the destructor because
        // the handler pushes into it; the sink's is dropped as soon as its callbacks are set,
        // since the pipeline keeps the element alive.
        in_ = gst_bin_get_by_name(GST_BIN(pipeline_), "in");
        GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = [](GstAppSink* sink, gpointer user) {
            static_cast<Decoder*>(user)->take(sink);
            return GST_FLOW_OK;
        };
        // Set before the pipeline plays, so the first decoded picture already reaches take(),
        // which then runs on a GStreamer streaming thread.
        gst_app_sink_set_callbacks(GST_APP_SINK(out), &callbacks, this, nullptr);
        gst_object_unref(out);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }
    ~Decoder() {
        // Going to NULL stops the streaming threads, so take() can no longer run when the mutex
        // and the picture list are destroyed.
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(in_);
        gst_object_unref(pipeline_);
    }
    RtpPacketHandler handler() {
        return [this](const std::uint8_t* data, std::size_t size, const RtpPacketInfo&) {
            // The packet is copied because its bytes end with the call. The push takes over the
            // buffer's reference, so it must not be released here.
            GstBuffer* buffer = gst_buffer_new_memdup(data, size);
            gst_app_src_push_buffer(GST_APP_SRC(in_), buffer);
        };
    }
    struct Picture {
        int width = 0, height = 0;
        std::optional<std::uint16_t> stamp;
        std::uint8_t centre[4] = {};
    };
    bool waitFor(std::size_t pictures, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return pictures_.size() >= pictures; });
    }
    std::vector<Picture> pictures() {
        std::lock_guard lock(mutex_);
        return pictures_;
    }

private:
    void take(GstAppSink* sink) {
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (!sample) return;
        Picture p;
        const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
        gst_structure_get_int(s, "width", &p.width);
        gst_structure_get_int(s, "height", &p.height);
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            // BGRA has four bytes per pixel and no row padding, hence a stride of width * 4. If
            // the mapping fails, the picture is still recorded, with no stamp and a black centre.
            p.stamp = readFrameStamp(map.data, p.width * 4, p.width, p.height);
            // Byte offset of the middle pixel: for 320x240 it is (120 * 320 + 160) * 4 = 154240.
            const std::size_t at = (std::size_t(p.height / 2) * p.width + p.width / 2) * 4;
            std::copy_n(map.data + at, 4, p.centre);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
        // Locked only once the pixels are read and the sample is released, so waiting tests are
        // not held up by that work.
        std::lock_guard lock(mutex_);
        pictures_.push_back(p);
        changed_.notify_all();
    }

    GstElement* pipeline_ = nullptr;
    GstElement* in_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Picture> pictures_;
};

TEST_F(VideoSourceTest, DecodesToItsSizePatternAndFrameNumbers) {
    const struct {
        VideoSourceSettings settings;
        std::uint8_t b, g, r;  // centre pixel
    } cases[] = {
        {{.pattern = "red", .width = 320, .height = 240, .stampFrames = true}, 0, 0, 255},
        {{.pattern = "blue", .width = 640, .height = 360}, 255, 0, 0},
        {{.pattern = "white", .width = 1280, .height = 720, .stampFrames = true}, 255, 255, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.pattern);
        Decoder decoder;
        VideoSource source(c.settings, decoder.handler());
        std::string error;
        ASSERT_TRUE(source.start(error)) << error;
        ASSERT_TRUE(decoder.waitFor(10, 30s));
        source.stop();
        int stamped = 0;
        std::optional<std::uint16_t> last;
        for (const auto& p : decoder.pictures()) {
            EXPECT_EQ(p.width, c.settings.width);
            EXPECT_EQ(p.height, c.settings.height);
            // Lossy encoding and the colour conversion shift values slightly, so each channel may
            // be off by up to 12.
            EXPECT_NEAR(p.centre[0], c.b, 12);
            EXPECT_NEAR(p.centre[1], c.g, 12);
            EXPECT_NEAR(p.centre[2], c.r, 12);
            if (!c.settings.stampFrames) {
                // Guards against false positives: a picture drawn without a number must not read
                // back as one.
                EXPECT_FALSE(p.stamp.has_value());
                continue;
            }
            ASSERT_TRUE(p.stamp.has_value());
            if (last) {
                // Numbers must rise but may skip, so a picture lost in decoding does not fail the
                // test.
                EXPECT_GT(*p.stamp, *last);
            }
            last = p.stamp;
            ++stamped;
        }
        if (c.settings.stampFrames) {
            EXPECT_GE(stamped, 10);
        }
    }
}

TEST_F(VideoSourceTest, StopEndsThePacketsAndStartBeginsAgain) {
    PacketLog log;
    VideoSource source({.width = 320, .height = 240}, log.handler());
    std::string error;
    ASSERT_TRUE(source.start(error)) << error;
    ASSERT_TRUE(source.running());
    ASSERT_TRUE(log.waitForFrames(3, 30s));
    source.stop();
    EXPECT_FALSE(source.running());
    const std::size_t atStop = log.packets().size();
    EXPECT_EQ(source.packetsSent(), atStop);
    ASSERT_TRUE(source.start(error)) << error;
    // The packet count runs on across restarts, so the target is relative: with 37 packets at the
    // stop, this waits for 57, and packets[37] is the first of the second run.
    ASSERT_TRUE(source.waitForPackets(atStop + 20, 30s));
    source.stop();
    const std::vector<Packet> packets = log.packets();
    EXPECT_EQ(packets[atStop].info.frame, 0u) << "a new start numbers from 0 again";
}

TEST_F(VideoSourceTest, UdpSenderDeliversEachPacketAsOneDatagram) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the system picks a free one; getsockname then reads it back
    // for the sender.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);

    RtpUdpSender sender;
    std::string error;
    ASSERT_TRUE(sender.open(ntohs(sa.sin_port), error)) << error;
    // Sizes from one byte to the usual packet maximum. The single byte is no complete RTP header,
    // so this also shows that the bytes are passed on without being parsed.
    const std::vector<std::vector<std::uint8_t>> datagrams = {
        {0x80, 0x60, 0, 1}, std::vector<std::uint8_t>(1200, 0xAB), {0x80}};
    for (const auto& d : datagrams) sender.handler()(d.data(), d.size(), RtpPacketInfo{});
    for (const auto& d : datagrams) {
        pollfd p{fd, POLLIN, 0};
        // A lost datagram fails here after ten seconds instead of leaving recvfrom blocked
        // forever.
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        // Larger than the biggest datagram sent, so extra bytes would show up in the comparison
        // rather than be cut off unnoticed.
        std::vector<std::uint8_t> got(2048);
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(fd, got.data(), got.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
        // A failed receive becomes an empty vector, which matches none of the expected datagrams
        // and so fails the comparison.
        got.resize(n > 0 ? n : 0);
        EXPECT_EQ(got, d);
        EXPECT_EQ(ntohl(from.sin_addr.s_addr) >> 24, 127u) << "sent from loopback";
    }
    ::close(fd);
}

}  // namespace
}  // namespace orvix::test
