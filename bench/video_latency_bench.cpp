// Prints what the station's video receive path adds to the glass-to-glass
// latency: a sender process (the test board's video source) draws each
// picture's number into it and notes when the picture's first RTP packet
// leaves for the widget's UDP port; the widget, shown offscreen, reads the
// number back where a decoded frame reaches its application sink (right
// before the hand-over copy) and from every frame it paints. Reported per
// format: the pictures sent, decoded (the rest were dropped) and painted;
// p50 and p99 from the packet leaving to the hand-over and to the paint;
// and the receiving process's CPU time per decoded frame (UDP, jitter
// buffer, decode, colour conversion, the hand-over copy and the paint).
// The machine's load is printed alongside.
// Not a test: it reports figures and the goals only. A run in which the
// sender did not send its pictures, or fewer than half of them were
// decoded and painted, prints no figures.
#include <gst/gst.h>

#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_goal.h"
#include "station/video/video_widget.h"
#include "tests/peers/video_source/frame_stamp.h"
#include "tests/peers/video_source/video_source.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmupSeconds = 3;
constexpr int kMeasureSeconds = 20;
// The widget's jitter buffer holds this long by design.
constexpr double kJitterBufferMs = 150;

qint64 nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

// ---- the sender process ----

// Sends numbered pictures to 127.0.0.1:port for the given time. Prints
// first "address port" of its socket (host order), which the widget takes
// as its sender, then "picture nanoseconds" for each picture's first packet.
int runSender(int width, int height, int fps, int bitrate, int seconds, int port) {
    gst_init(nullptr, nullptr);
    const orvix::test::VideoSourceSettings settings{.pattern = "ball",
                                                    .width = width,
                                                    .height = height,
                                                    .fps = fps,
                                                    .keyInterval = fps,
                                                    .bitrateKbps = bitrate,
                                                    .stampFrames = true};
    orvix::test::RtpUdpSender sender;
    std::string error;
    if (!sender.open(static_cast<std::uint16_t>(port), error)) {
        std::fprintf(stderr, "sender: %s\n", error.c_str());
        return 1;
    }
    std::printf("%u %u\n", unsigned(sender.address()), unsigned(sender.localPort()));
    std::fflush(stdout);
    std::mutex mutex;
    std::map<std::uint64_t, qint64> firstPacket;
    orvix::test::VideoSource source(
        settings,
        [&](const std::uint8_t* data, std::size_t size, const orvix::test::RtpPacketInfo& info) {
            const qint64 t = nowNs();
            sender.send(data, size);
            std::lock_guard lock(mutex);
            firstPacket.emplace(info.frame, t);
        });
    if (!source.start(error)) {
        std::fprintf(stderr, "sender: %s\n", error.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    source.stop();
    for (const auto& [frame, t] : firstPacket)
        std::printf("%llu %lld\n", static_cast<unsigned long long>(frame), static_cast<long long>(t));
    return 0;
}

// ---- the receiving side ----

}  // namespace

// The bench looks at the pipeline the widget built (it is the widget's
// friend for the tests, and for this program).
struct VideoWidgetProbe {
    static GstElement* pipeline(VideoWidget& w) { return w.pipeline; }
};

namespace {

// When each numbered picture reached the widget's application sink, right
// before the hand-over copy.
class SinkArrivals {
public:
    // False when the widget has no pipeline with its sink to watch.
    bool attach(VideoWidget& widget) {
        GstElement* pipeline = VideoWidgetProbe::pipeline(widget);
        if (!pipeline) return false;
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "video_sink");
        if (!sink) return false;
        GstPad* pad = gst_element_get_static_pad(sink, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &SinkArrivals::onBuffer, this, nullptr);
        gst_object_unref(pad);
        gst_object_unref(sink);
        return true;
    }
    std::map<std::uint16_t, qint64> take() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    std::atomic<bool> measuring{false};

private:
    static GstPadProbeReturn onBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer user) {
        auto* self = static_cast<SinkArrivals*>(user);
        if (!self->measuring.load()) return GST_PAD_PROBE_OK;
        const qint64 t = nowNs();
        GstCaps* caps = gst_pad_get_current_caps(pad);
        int width = 0, height = 0;
        if (caps) {
            const GstStructure* s = gst_caps_get_structure(caps, 0);
            gst_structure_get_int(s, "width", &width);
            gst_structure_get_int(s, "height", &height);
            gst_caps_unref(caps);
        }
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        GstMapInfo map;
        if (width > 0 && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const auto stamp = orvix::test::readFrameStamp(map.data, width * 4, width, height);
            gst_buffer_unmap(buffer, &map);
            std::lock_guard lock(self->mutex_);
            if (stamp) self->arrivals_.emplace(*stamp, t);
        }
        return GST_PAD_PROBE_OK;
    }
    std::mutex mutex_;
    std::map<std::uint16_t, qint64> arrivals_;
};

// The station's widget, noting when each numbered picture is first painted.
class TimedVideoWidget : public VideoWidget {
public:
    using VideoWidget::VideoWidget;
    std::map<std::uint16_t, qint64> paintedAt;
    bool measuring = false;

protected:
    void paintEvent(QPaintEvent* event) override {
        VideoWidget::paintEvent(event);
        if (!measuring) return;
        const qint64 t = nowNs();
        QImage frame;
        if (!currentFrame(frame)) return;
        const auto stamp = orvix::test::readFrameStamp(frame.constBits(), frame.bytesPerLine(),
                                                       frame.width(), frame.height());
        if (stamp) paintedAt.emplace(*stamp, t);
    }
};

struct Format {
    const char* name;
    int width, height, fps, bitrateKbps;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

// A UDP port nobody uses right now, for the widget to listen on.
int freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    socklen_t len = sizeof sa;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// Starts this program as the sender; its standard output comes back
// through the pipe.
pid_t spawnSender(const Format& f, int seconds, int port, int& output) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::vector<std::string> args = {
        "/proc/self/exe",          "--send",
        std::to_string(f.width),   std::to_string(f.height),
        std::to_string(f.fps),     std::to_string(f.bitrateKbps),
        std::to_string(seconds),   std::to_string(port)};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    output = fds[0];
    return pid;
}

// Measures one format and prints its row and goals; empty when it did,
// else why the run did not happen as set up (nothing printed then).
std::string measure(const Format& format) {
    const int port = freeUdpPort();
    TimedVideoWidget widget(port);
    widget.resize(format.width, format.height);
    widget.show();
    widget.start();
    SinkArrivals arrivals;
    if (!arrivals.attach(widget)) return "the widget built no pipeline with its video sink";

    int output = -1;
    const int sendSeconds = kWarmupSeconds + kMeasureSeconds + 1;
    const pid_t sender = spawnSender(format, sendSeconds, port, output);
    if (sender < 0) return "the sender would not start";
    // The sender's socket, the one the widget takes video from.
    std::string first;
    for (char c; ::read(output, &c, 1) == 1 && c != '\n';) first.push_back(c);
    unsigned address = 0;
    unsigned from = 0;
    if (std::sscanf(first.c_str(), "%u %u", &address, &from) != 2) {
        ::close(output);
        ::waitpid(sender, nullptr, 0);
        return "the sender gave no address";
    }
    widget.setVideoSender(QHostAddress(quint32(address)), quint16(from));
    qint64 windowStart = 0;
    qint64 windowEnd = 0;
    double cpuStart = 0;
    double cpuEnd = 0;
    QEventLoop loop;
    QTimer::singleShot(kWarmupSeconds * 1000, [&] {
        widget.measuring = true;
        arrivals.measuring = true;
        windowStart = nowNs();
        cpuStart = cpuSeconds();
    });
    QTimer::singleShot((kWarmupSeconds + kMeasureSeconds) * 1000, [&] {
        widget.measuring = false;
        arrivals.measuring = false;
        windowEnd = nowNs();
        cpuEnd = cpuSeconds();
        loop.quit();
    });
    loop.exec();

    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(output, buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(output);
    int status = 0;
    ::waitpid(sender, &status, 0);
    widget.stop();

    std::map<std::uint64_t, qint64> sentAt;
    std::istringstream lines(text);
    for (unsigned long long frame; lines >> frame;) {
        long long t = 0;
        lines >> t;
        sentAt[frame] = t;
    }
    // Pictures that left inside the window, less the last moment's that
    // could not arrive before it closed.
    const qint64 inFlight = 500'000'000;
    const std::map<std::uint16_t, qint64> decodedAt = arrivals.take();
    std::vector<double> toHandOver;
    std::vector<double> toPaint;
    int sent = 0;
    for (const auto& [frame, t] : sentAt) {
        if (t < windowStart || t > windowEnd - inFlight) continue;
        ++sent;
        const auto stamp = static_cast<std::uint16_t>(frame);
        if (auto it = decodedAt.find(stamp); it != decodedAt.end())
            toHandOver.push_back((it->second - t) / 1e6);
        if (auto it = widget.paintedAt.find(stamp); it != widget.paintedAt.end())
            toPaint.push_back((it->second - t) / 1e6);
    }
    const int decoded = static_cast<int>(toHandOver.size());
    // The load: the sender's pictures through the whole window (at least
    // half its rate: a sender that fell that far behind is no 30 a second
    // stream), and the widget showing them.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the sender failed";
    const double windowSeconds = (windowEnd - windowStart - inFlight) / 1e9;
    if (sent < windowSeconds * format.fps / 2)
        return "the sender sent " + std::to_string(sent) + " pictures in " + std::to_string(windowSeconds) +
               " s at " + std::to_string(format.fps) + " a second";
    // Percentiles of the few pictures that came through a cut or starved
    // stream would describe the survivors, not the stream: most of what was
    // sent must have been decoded and painted.
    const int painted = static_cast<int>(toPaint.size());
    if (decoded == 0 || painted == 0 || decoded * 2 < sent || painted * 2 < sent)
        return std::to_string(sent) + " pictures sent, " + std::to_string(decoded) + " decoded and " +
               std::to_string(painted) + " painted: most of them did not arrive";
    const double cpuMs = (cpuEnd - cpuStart) * 1000.0 / decoded;
    const double goal = kJitterBufferMs + 1000.0 / format.fps + 10;
    const double p50 = percentile(toPaint, 0.50);
    std::printf("%-8s %5d %7d %7d %7d | %6.1f %6.1f | %6.1f %6.1f %6.1f | %8.2f\n", format.name,
                sent, decoded, sent - decoded, painted,
                percentile(toHandOver, 0.50), percentile(toHandOver, 0.99), p50,
                percentile(toPaint, 0.99),
                toPaint.empty() ? 0.0 : *std::max_element(toPaint.begin(), toPaint.end()), cpuMs);
    const std::string name = format.name;
    bench::goal((name + " p50 from the packet to the paint, ms (jitter buffer + one frame + 10)").c_str(), p50,
                bench::Bound::AtMost, goal);
    bench::goal((name + " pictures dropped").c_str(), sent - decoded, bench::Bound::AtMost, 0);
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 8 && std::strcmp(argv[1], "--send") == 0)
        return runSender(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                         std::atoi(argv[5]), std::atoi(argv[6]), std::atoi(argv[7]));
    gst_init(&argc, &argv);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const Format formats[] = {{"720p30", 1280, 720, 30, 4000}, {"1080p30", 1920, 1080, 30, 8000}};
    std::printf("video receive path, RTP packet leaving the sender to the frame's paint (%ld cores)\n",
                sysconf(_SC_NPROCESSORS_ONLN));
    bench::printLoad("before");
    std::printf("%-8s %5s %7s %7s %7s | %-13s | %-20s | %8s\n", "format", "sent", "decoded",
                "dropped", "painted", "hand-over ms", "paint ms", "cpu ms");
    std::printf("%-8s %5s %7s %7s %7s | %6s %6s | %6s %6s %6s | %8s\n", "", "", "", "", "", "p50",
                "p99", "p50", "p99", "max", "/frame");
    for (const Format& f : formats)
        if (const std::string why = measure(f); !why.empty())
            return bench::refuse("video_latency_bench", std::string(f.name) + ": " + why);
    bench::printLoad("after");
    gst_deinit();
    return 0;
}
