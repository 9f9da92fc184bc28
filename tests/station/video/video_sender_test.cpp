// Who can reach the video pipeline, tested the way an attacker goes at it:
// a second socket on the video port (this user's and nobody's, with address
// reuse, on loopback and, at the station's fixed port, on the LAN) while
// the board streams must get none of its RTP, and a foreign sender's
// picture (a solid red one) must never be shown, neither mixed into the
// board's stream nor in a gap of it: from another local socket in a session
// through the link, from a LAN host beside the board in a direct session.
#include "tests/station/video/video_test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "station/base/port_holder.h"
#include "station/video/video_widget.h"
#include "tests/common/environment.h"
#include "tests/common/nobody_process.h"
#include "tests/peers/common/peer_socket.h"

namespace {

using namespace videotest;
using orvix::test::PeerSocket;
using orvix::test::VideoSource;
using orvix::test::VideoSourceSettings;

constexpr std::uint32_t kLoopback = 0x7F000001;

VideoSourceSettings solid(const char* pattern) {
    return {.pattern = pattern, .width = 320, .height = 240, .keyInterval = 10};
}

// A video source whose packets leave from a socket bound where the case
// says (in a network namespace when one is named).
class Sender {
public:
    Sender(const char* pattern, std::uint32_t from, std::uint32_t to, std::uint16_t port,
           const std::string& netns = {})
        : to_(orvix::ipv4Endpoint(to, port)) {
        std::string error;
        const auto bind = [&] { bound_ = socket_.bind(from, 0, error); };
        if (netns.empty()) {
            bind();
        } else {
            // A socket belongs to the namespace of the thread that made it.
            std::thread([&] {
                const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) bind();
                else error = "cannot enter " + netns;
                if (fd >= 0) ::close(fd);
            }).join();
        }
        EXPECT_TRUE(bound_) << error;
        source_ = std::make_unique<VideoSource>(
            solid(pattern), [this](const std::uint8_t* data, std::size_t size, const orvix::test::RtpPacketInfo&) {
                socket_.sendTo(to_, orvix::Bytes(data, data + size));
            });
    }
    ~Sender() { source_->stop(); }
    void start() {
        std::string error;
        ASSERT_TRUE(bound_);
        ASSERT_TRUE(source_->start(error)) << error;
    }
    void stop() { source_->stop(); }
    std::uint64_t frames() const { return source_->framesSent(); }
    QHostAddress address() const { return QHostAddress(ntohl(socket_.local().ipv4())); }
    quint16 port() const { return socket_.local().Port; }

private:
    PeerSocket socket_;
    orvix::Endpoint to_;
    bool bound_ = false;
    std::unique_ptr<VideoSource> source_;
};

// What the widget showed, frame by frame as the test looked.
struct Shown {
    int board = 0;    // the board's blue
    int foreign = 0;  // any red in it
};

bool hasRed(const QImage& frame) {
    for (int y = 0; y < frame.height(); y += frame.height() / 12)
        for (int x = 0; x < frame.width(); x += frame.width() / 16)
            if (colourDistance(frame.pixel(x, y), qRgb(255, 0, 0)) < 90) return true;
    return false;
}

bool allBlue(const QImage& frame) {
    for (int y = 0; y < frame.height(); y += frame.height() / 12)
        for (int x = 0; x < frame.width(); x += frame.width() / 16)
            if (colourDistance(frame.pixel(x, y), qRgb(0, 0, 255)) > 60) return false;
    return true;
}

// Runs the GUI, looking at the newest frame each time, until the predicate
// holds.
bool watch(VideoWidget& w, Shown& shown, const std::function<bool()>& until, int timeoutMs = 60000) {
    return QTest::qWaitFor(
        [&] {
            QImage frame;
            if (w.currentFrame(frame)) {
                if (hasRed(frame)) ++shown.foreign;
                else if (allBlue(frame)) ++shown.board;
            }
            return until();
        },
        timeoutMs);
}

// The board's blue through the accepted sender, a foreign red beside it and
// then alone in the board's gap: never a red frame, and the label stays up
// in the gap.
void expectOnlyTheBoardShown(VideoWidget& w, Sender& board, Sender& foreign) {
    Shown shown;
    board.start();
    ASSERT_TRUE(watch(w, shown, [&] { return shown.board > 0; }));
    foreign.start();
    const std::uint64_t from = foreign.frames();
    ASSERT_TRUE(watch(w, shown, [&] { return foreign.frames() >= from + 60; }));
    EXPECT_EQ(shown.foreign, 0) << "the foreign picture was shown beside the board's";
    EXPECT_TRUE(w.isStreamActive());

    QLabel* label = VideoWidgetProbe::noLinkLabel(w);
    board.stop();
    ASSERT_TRUE(watch(w, shown, [&] { return label->isVisible(); }));
    // On a loaded machine the board's last pictures may still leave the
    // decoder after the label came up and hide it for a moment: what counts
    // is that no foreign picture is ever shown and that the label is up once
    // the foreign sender has sent for two seconds alone.
    const std::uint64_t gap = foreign.frames();
    ASSERT_TRUE(watch(w, shown, [&] { return foreign.frames() >= gap + 60; }));
    EXPECT_EQ(shown.foreign, 0) << "the foreign picture was shown in the board's gap";
    EXPECT_TRUE(watch(w, shown, [&] { return label->isVisible(); }));
    EXPECT_EQ(shown.foreign, 0);
    EXPECT_FALSE(w.isStreamActive());
}

using VideoSenderTest = VideoTest;

// Through the link: the accepted sender is one socket on 127.0.0.1 (the
// link's forward); a stranger on another port of that address or on
// another loopback address is not taken.
TEST_F(VideoSenderTest, ALocalForeignSendersPictureIsNeverShown) {
    const struct {
        const char* name;
        std::uint32_t foreignAddress;
    } cases[] = {
        {"another port of 127.0.0.1", kLoopback},
        {"another loopback address", 0x7F000A0B},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = shownWidget(320, 240);
        w->start();
        const auto port = quint16(VideoWidgetProbe::boundPort(*w));
        ASSERT_GT(port, 0);
        Sender board("blue", kLoopback, kLoopback, port);
        Sender foreign("red", c.foreignAddress, kLoopback, port);
        w->setVideoSender(board.address(), board.port());
        ASSERT_NO_FATAL_FAILURE(expectOnlyTheBoardShown(*w, board, foreign));
    }
}

// A second socket on the video port, bound with address reuse as this user
// and as nobody, gets none of the board's RTP while it streams (it cannot
// bind at all).
TEST_F(VideoSenderTest, ASecondSocketOnThePortGetsNoneOfTheVideo) {
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::geteuid() != 0) ORVIX_SKIP_OR_FAIL("needs root and the user nobody");
    const uid_t nobodyUid = nobody->pw_uid;
    const gid_t nobodyGid = nobody->pw_gid;
    auto w = shownWidget(320, 240);
    w->start();
    const auto port = quint16(VideoWidgetProbe::boundPort(*w));
    ASSERT_GT(port, 0);
    BoardVideo video(solid("blue"));
    video.start(*w);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->isStreamActive(); }, 30000));

    const struct {
        const char* name;
        bool asNobody;
        std::uint32_t address;
    } cases[] = {
        {"this user on 127.0.0.1", false, kLoopback},
        {"this user on every address", false, INADDR_ANY},
        {"nobody on 127.0.0.1", true, kLoopback},
        {"nobody on every address", true, INADDR_ANY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The listener runs in a child (as nobody when asked): it binds with
        // address reuse, says whether it could, and counts what arrives
        // until the parent has seen the board send 30 more frames.
        int report[2];
        int done[2];
        ASSERT_EQ(::pipe(report), 0);
        ASSERT_EQ(::pipe(done), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            ::close(done[1]);
            if (c.asNobody && (::setgroups(0, nullptr) != 0 || ::setresgid(nobodyGid, nobodyGid, nobodyGid) != 0 ||
                               ::setresuid(nobodyUid, nobodyUid, nobodyUid) != 0))
                ::_exit(3);
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(c.address);
            const char bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 'B' : 'R';
            (void)!::write(report[1], &bound, 1);
            int received = 0;
            for (;;) {
                pollfd fds[2] = {{fd, POLLIN, 0}, {done[0], POLLIN, 0}};
                if (::poll(fds, 2, 60000) <= 0 || (fds[1].revents != 0)) break;
                char buf[2048];
                if (bound == 'B' && ::recv(fd, buf, sizeof buf, 0) > 0) ++received;
                else break;
            }
            (void)!::write(report[1], &received, sizeof received);
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(done[0]);
        char bound = 0;
        ASSERT_EQ(::read(report[0], &bound, 1), 1);
        const std::uint64_t from = video.source().framesSent();
        EXPECT_TRUE(QTest::qWaitFor([&] { return video.source().framesSent() >= from + 30; }, 60000));
        (void)!::write(done[1], "x", 1);
        int received = -1;
        EXPECT_EQ(::read(report[0], &received, sizeof received), ssize_t(sizeof received));
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(report[0]);
        ::close(done[1]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(bound, 'R') << "the second socket could bind the video port";
        EXPECT_EQ(received, 0) << "the second socket got the board's video";
    }
    EXPECT_TRUE(w->isStreamActive());
}

// A LAN beside the station: a namespace holding the board (10.88.N.2) and
// a stranger (10.88.N.3), joined to the test's namespace (10.88.N.1) by a
// veth pair; N is taken from the process id, so that test programs run
// side by side have subnets of their own.
class Lan {
public:
    Lan() : name_("tvxlan" + std::to_string(::getpid())), subnet_(0x0A580000 | ((::getpid() % 250 + 1) << 8)) {
        const std::string n = name_;
        const auto at = [](std::uint32_t address) { return QHostAddress(address).toString().toStdString() + "/24"; };
        if (::geteuid() != 0) {
            failed_ = "not running as root";
            return;
        }
        // A namespace of this name can only be a dead process's that had
        // this process's id (a test killed at its time limit never deletes
        // its own); its veth pair goes with it.
        run("ip netns del " + n);
        ok_ = step("ip netns add " + n) && step("ip link add " + n + "a type veth peer name " + n + "b netns " + n) &&
              step("ip addr add " + at(station()) + " dev " + n + "a") && step("ip link set " + n + "a up") &&
              step("ip -n " + n + " addr add " + at(board()) + " dev " + n + "b") &&
              step("ip -n " + n + " addr add " + at(stranger()) + " dev " + n + "b") &&
              step("ip -n " + n + " link set " + n + "b up") && step("ip -n " + n + " link set lo up");
    }
    // The set-up step that failed, with what it said.
    const std::string& failure() const { return failed_; }
    std::uint32_t station() const { return subnet_ | 1; }
    std::uint32_t board() const { return subnet_ | 2; }
    std::uint32_t stranger() const { return subnet_ | 3; }
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

    // The station's end takes frames for 127.0.0.1 from the wire, and with
    // a source address of its own (a misconfigured station); false when
    // that cannot be set.
    bool takeLoopbackFromTheWire() {
        const std::string here = name_ + "a";
        if (!step("sysctl -qw net.ipv4.conf." + here + ".route_localnet=1 net.ipv4.conf." + here +
                  ".accept_local=1 net.ipv4.conf." + here + ".rp_filter=0"))
            return false;
        // The stricter of the two filters applies: a machine-wide one goes
        // off for the case and back after it.
        int all = -1;
        if (!(std::ifstream("/proc/sys/net/ipv4/conf/all/rp_filter") >> all)) return false;
        if (all != 0) {
            if (!run("sysctl -qw net.ipv4.conf.all.rp_filter=0")) return false;
            rpFilter_ = all;
        }
        // Asked of the interface itself: /sys/class/net shows the namespace
        // that mounted it, which a test run in a namespace of its own without
        // a /sys of its own is not.
        mac_ = hardwareAddress(here);
        if (mac_.empty()) failed_ = "no hardware address for " + here + ": " + std::strerror(errno);
        return !mac_.empty();
    }
    // One UDP datagram from the LAN host's end, put on the wire with the
    // source given, to 127.0.0.1 at a port.
    bool sendRaw(const std::string& source, std::uint16_t sourcePort, std::uint16_t port, const std::string& text) const {
        return run("ip netns exec " + name_ + " " BRIDGE_INTRUDER " --raw " + name_ + "b " + mac_ + " " + source + " " +
                   std::to_string(sourcePort) + " " + std::to_string(port) + " " + text);
    }
    ~Lan() {
        if (rpFilter_ >= 0) run("sysctl -qw net.ipv4.conf.all.rp_filter=" + std::to_string(rpFilter_));
        run("ip link del " + name_ + "a");
        run("ip netns del " + name_);
    }

private:
    static bool run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }
    // "02:00:..." of an interface in this thread's namespace; empty when
    // it has none.
    static std::string hardwareAddress(const std::string& interface) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return {};
        ifreq request{};
        std::strncpy(request.ifr_name, interface.c_str(), IFNAMSIZ - 1);
        const bool asked = ::ioctl(fd, SIOCGIFHWADDR, &request) == 0;
        const int code = errno;
        ::close(fd);
        errno = code;
        if (!asked) return {};
        const auto* b = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
        char text[18];
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
        return text;
    }
    bool step(const std::string& command) {
        std::string said;
        if (FILE* out = ::popen((command + " 2>&1").c_str(), "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, out)) said += line;
            if (::pclose(out) == 0) return true;
        }
        failed_ = command + ": " + said;
        return false;
    }
    std::string name_;
    std::string failed_;
    std::uint32_t subnet_;
    std::string mac_;
    int rpFilter_ = -1;
    bool ok_ = false;
};

// A direct session with a board on the LAN: a second LAN host's picture,
// sent to the same address and port, is not shown.
TEST_F(VideoSenderTest, ALanStrangersPictureIsNeverShownInADirectSession) {
    Lan lan;
    if (!lan.ok()) ORVIX_SKIP_OR_FAIL("needs root and network namespaces with veth pairs: " << lan.failure());
    auto w = shownWidget(320, 240);
    w->setVideoSender(QHostAddress(lan.board()), 0);
    w->start();
    const auto port = quint16(VideoWidgetProbe::boundPort(*w));
    ASSERT_GT(port, 0);
    Sender board("blue", lan.board(), lan.station(), port, lan.name());
    Sender stranger("red", lan.stranger(), lan.station(), port, lan.name());
    ASSERT_NO_FATAL_FAILURE(expectOnlyTheBoardShown(*w, board, stranger));
}

// What the kernel says of the socket the running pipeline reads: where it
// is bound, what it is connected to (from its line of /proc/net/udp, since
// getpeername knows no peer of port 0) and the device it is bound to.
struct SocketSeen {
    bool found = false;
    std::uint32_t local = 0;
    std::uint16_t localPort = 0;
    std::uint32_t remote = 0;
    std::uint16_t remotePort = 0;
    std::string device;
};

SocketSeen pipelineSocket(VideoWidget& w) {
    SocketSeen seen;
    GstElement* source = VideoWidgetProbe::udpSource(w);
    if (!source) return seen;
    GObject* given = nullptr;
    g_object_get(source, "socket", &given, nullptr);
    gst_object_unref(source);
    if (!given) return seen;
    int fd = -1;
    g_object_get(given, "fd", &fd, nullptr);
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    char device[IFNAMSIZ] = {};
    socklen_t length = sizeof device;
    if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, &length) == 0)
        seen.device.assign(device, ::strnlen(device, length));
    g_object_unref(given);
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);
    while (stated && std::getline(table, line)) {
        unsigned local = 0, localPort = 0, remote = 0, remotePort = 0;
        unsigned long inode = 0;
        if (std::sscanf(line.c_str(), " %*u: %X:%X %X:%X %*X %*X:%*X %*X:%*X %*X %*u %*u %lu", &local, &localPort,
                        &remote, &remotePort, &inode) == 5 &&
            inode == st.st_ino) {
            // The table prints the addresses' bytes as they lie in memory.
            seen = {true, ntohl(local), std::uint16_t(localPort), ntohl(remote), std::uint16_t(remotePort), seen.device};
        }
    }
    return seen;
}

// The socket of each session's pipeline, whatever its sender (none, the
// link's forward, a board on this machine or on the LAN), is the one held
// for the widget's life: on every address at the port, bound to no device
// and connected to nothing (a connect would narrow it to the address that
// routes to the sender). Between sessions the port stays taken on
// 127.0.0.1 and on the LAN address.
TEST_F(VideoSenderTest, EachSessionReadsTheSocketHeldOnEveryAddress) {
    Lan lan;
    if (!lan.ok()) ORVIX_SKIP_OR_FAIL("needs root and network namespaces with veth pairs: " << lan.failure());
    constexpr std::uint16_t kForward = 40999;
    const struct {
        const char* name;
        QHostAddress sender;
        std::uint16_t senderPort;
    } cases[] = {
        {"no sender", QHostAddress(), 0},
        {"the link's forward", QHostAddress(kLoopback), kForward},
        {"a board on this machine", QHostAddress(0x7F002A2B), 0},
        {"a board on the LAN", QHostAddress(lan.board()), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = shownWidget(320, 240);
        w->setVideoSender(c.sender, c.senderPort);
        w->start();
        ASSERT_NE(VideoWidgetProbe::pipeline(*w), nullptr);
        const SocketSeen seen = pipelineSocket(*w);
        ASSERT_TRUE(seen.found);
        const quint16 held = w->heldPort();
        ASSERT_NE(held, 0);
        EXPECT_EQ(seen.local, std::uint32_t(INADDR_ANY));
        EXPECT_EQ(seen.localPort, held);
        EXPECT_EQ(seen.remote, 0u);
        EXPECT_EQ(seen.remotePort, 0u);
        EXPECT_EQ(seen.device, "");
        w->stop();
        for (const std::uint32_t address : {kLoopback, lan.station()}) {
            PeerSocket late;
            std::string error;
            EXPECT_FALSE(late.bind(address, held, error))
                << "the port was free between sessions on " << QHostAddress(address).toString().toStdString();
        }
    }
}

// A LAN host puts RTP on the wire with the link's forward as its source
// (127.0.0.1 and the forward's port), addressed to the video port of a
// station whose interface takes such frames: none reaches the pipeline,
// while the same frames do reach a plain socket on 127.0.0.1.
TEST_F(VideoSenderTest, LoopbackFramesFromTheLanNeverReachThePipeline) {
    Lan lan;
    if (!lan.ok() || !lan.takeLoopbackFromTheWire())
        ORVIX_SKIP_OR_FAIL("needs root, network namespaces with veth pairs and route_localnet: " << lan.failure());
    PeerSocket forward;
    std::string error;
    ASSERT_TRUE(forward.bind(kLoopback, 0, error)) << error;
    const std::uint16_t forwardPort = forward.local().Port;
    auto w = shownWidget(320, 240);
    w->setVideoSender(QHostAddress(kLoopback), forwardPort);
    w->start();
    const auto port = quint16(VideoWidgetProbe::boundPort(*w));
    ASSERT_GT(port, 0);

    // What leaves the pipeline's source, counted by its text.
    struct Seen {
        std::atomic<int> spoofed{0}, forwarded{0};
    } seen;
    GstElement* source = VideoWidgetProbe::udpSource(*w);
    ASSERT_NE(source, nullptr);
    GstPad* pad = gst_element_get_static_pad(source, "src");
    gst_object_unref(source);
    const gulong probe = gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer user) {
            auto* counts = static_cast<Seen*>(user);
            GstMapInfo map;
            GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                const std::string text(reinterpret_cast<const char*>(map.data), map.size);
                if (text.find("spoofed") != std::string::npos) ++counts->spoofed;
                if (text.find("forwarded") != std::string::npos) ++counts->forwarded;
                gst_buffer_unmap(buffer, &map);
            }
            return GST_PAD_PROBE_OK;
        },
        &seen, nullptr);

    // Such frames reach this machine's loopback sockets at all.
    PeerSocket plain;
    ASSERT_TRUE(plain.bind(kLoopback, 0, error)) << error;
    ASSERT_TRUE(lan.sendRaw("127.0.0.1", forwardPort, plain.local().Port, "probe"));
    const auto arrives = [&plain](const std::string& text) {
        return QTest::qWaitFor(
            [&] {
                orvix::Bytes got;
                orvix::Endpoint from;
                while (plain.wait(std::chrono::milliseconds(0)) && plain.receive(got, from))
                    if (std::string(got.begin(), got.end()) == text) return true;
                return false;
            },
            20000);
    };
    ASSERT_TRUE(arrives("probe")) << "route_localnet frames do not arrive";

    for (int i = 0; i < 20; ++i) ASSERT_TRUE(lan.sendRaw("127.0.0.1", forwardPort, port, "spoofed-rtp"));
    // The frames after them on the same wire: once this one is in, the
    // ones before it were handled.
    ASSERT_TRUE(lan.sendRaw("127.0.0.1", forwardPort, plain.local().Port, "after"));
    ASSERT_TRUE(arrives("after"));
    // The forward itself is heard.
    const std::string text = "forwarded-rtp";
    forward.sendTo(orvix::ipv4Endpoint(kLoopback, port), orvix::Bytes(text.begin(), text.end()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return seen.forwarded.load() > 0; }, 20000));
    EXPECT_EQ(seen.spoofed.load(), 0) << "frames from the LAN reached the pipeline";
    gst_pad_remove_probe(pad, probe);
    gst_object_unref(pad);
}

// Nobody floods the video port while the board streams: the board's
// pictures keep coming out of the decoder whole, each of them.
TEST_F(VideoSenderTest, AFloodOnTheVideoPortLeavesTheBoardsPictures) {
    if (::geteuid() != 0) ORVIX_SKIP_OR_FAIL("the flood runs as nobody: needs root");
    auto w = shownWidget(320, 240);
    w->start();
    VideoSourceSettings settings = solid("blue");
    settings.stampFrames = true;
    BoardVideo video(settings);
    video.start(*w);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->isStreamActive(); }, 30000));
    DecodedStamps decoded(*w);
    ASSERT_TRUE(decoded.attached());
    ASSERT_TRUE(QTest::qWaitFor([&] { return decoded.highest() >= 0; }, 30000));

    std::uint64_t from = 0;
    std::uint64_t to = 0;
    {
        orvix::testing::NobodyProcess flood(orvix::testing::NobodyProcess::udpFlood(),
                                            {QString::number(VideoWidgetProbe::boundPort(*w)), "4", "32"});
        ASSERT_TRUE(flood.holding()) << flood.error();
        from = video.source().framesSent() + 1;
        ASSERT_TRUE(QTest::qWaitFor([&] { return video.source().framesSent() >= from + 60; }, 60000));
        to = video.source().framesSent();
    }
    // The pictures sent after the flood, once decoded, show that those of
    // the flood had their turn.
    ASSERT_TRUE(QTest::qWaitFor([&] { return decoded.highest() >= std::int64_t(to + 20); }, 60000))
        << "the video did not come back after the flood";
    const int whole = decoded.countIn(from, to);
    EXPECT_GE(whole, int(to - from) * 9 / 10) << whole << " of " << (to - from) << " pictures came through the flood";
}

// The station's real video port, which a board on the LAN sends to and the
// main window gives its widget; the other cases' widgets take a port the
// system picks, where a clash with the fixed port cannot show.
constexpr quint16 kFixedVideoPort = 5700;

// Empty once nothing holds the fixed port on any address (a test program
// run beside this one may hold it for a while); else who holds it.
std::string fixedPortHolder() {
    const bool free = QTest::qWaitFor(
        [] {
            PeerSocket probe;
            std::string error;
            return probe.bind(INADDR_ANY, kFixedVideoPort, error);
        },
        120000);
    if (free) return {};
    const QString holder = describePortHolder(PortProtocol::udp, kFixedVideoPort);
    return holder.isEmpty() ? std::string("a program this user cannot see") : holder.toStdString();
}

// Direct sessions at the fixed port. Nobody's socket on the LAN address's
// port, taken before the station started, is named under the no-video text
// of a direct session; once it has gone, the next session takes the port.
// From then on nobody tries to take the port on the LAN address and on
// every address of the LAN's device, before a direct session, during one
// and between two: it is refused each time, gets none of the board's
// datagrams, and the board's picture is shown in both sessions.
TEST_F(VideoSenderTest, TheFixedVideoPortOnTheLanIsTheStationsAlone) {
    using orvix::testing::NobodyProcess;
    if (::geteuid() != 0) ORVIX_SKIP_OR_FAIL("the port's holder runs as nobody: needs root");
    Lan lan;
    if (!lan.ok()) ORVIX_SKIP_OR_FAIL("needs root and network namespaces with veth pairs: " << lan.failure());
    const QString port = QString::number(kFixedVideoPort);
    const QString lanAddress = QHostAddress(lan.station()).toString();
    // Another program may take the port between the look and nobody's bind:
    // then the wait starts again, within its bound.
    std::unique_ptr<NobodyProcess> early;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    do {
        const std::string taken = fixedPortHolder();
        ASSERT_TRUE(taken.empty()) << "UDP port " << kFixedVideoPort << ", which this test needs, was held by "
                                   << "another program all the 120 s the test waited for it, before it began: "
                                   << taken;
        early = std::make_unique<NobodyProcess>(NobodyProcess::udpHolder(), QStringList{lanAddress, port});
    } while (!early->holding() && std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(early->holding()) << early->error();
    // On the heap, as the window's is: the streaming threads are GLib's
    // pooled ones, which ThreadSanitizer would hold against an older test's
    // writes at the same stack address.
    auto widget = std::make_unique<VideoWidget>(kFixedVideoPort);
    VideoWidget& w = *widget;
    w.resize(320, 240);
    w.show();
    EXPECT_FALSE(w.holdVideoPort()) << "the station took the port that nobody held on the LAN address";
    w.setVideoSender(QHostAddress(lan.board()), 0);
    w.start();
    QLabel* label = VideoWidgetProbe::noLinkLabel(w);
    const QString named = QStringLiteral("UDP-порт %1 для видео занят: пользователь nobody (uid 65534)").arg(port);
    EXPECT_TRUE(QTest::qWaitFor([&] { return label->isVisible() && label->text().contains(named); }, 30000))
        << "the direct session did not name the port's holder: " << label->text().toStdString();
    w.stop();
    early.reset();

    const struct {
        const char* name;
        QStringList at;  // address, port and the device, if any
    } squatters[] = {
        {"the LAN address", {lanAddress, port}},
        {"every address of the LAN's device", {"0.0.0.0", port, QString::fromStdString(lan.name() + "a")}},
    };
    // Kept to the end: one that got in would count what reached it.
    std::vector<std::unique_ptr<NobodyProcess>> tries;
    const auto squat = [&](const char* when) {
        for (const auto& s : squatters) {
            tries.push_back(std::make_unique<NobodyProcess>(NobodyProcess::udpHolder(), s.at));
            EXPECT_FALSE(tries.back()->holding()) << "nobody took the video port on " << s.name << " " << when;
            EXPECT_TRUE(tries.back()->output().contains("refused"))
                << s.name << " " << when << ": " << tries.back()->error();
        }
    };

    Sender board("blue", lan.board(), lan.station(), kFixedVideoPort, lan.name());
    ASSERT_TRUE(w.holdVideoPort()) << "the port stayed refused after its holder had gone";
    EXPECT_FALSE(label->text().contains("UDP-порт")) << label->text().toStdString();
    squat("before a direct session");
    Shown shown;
    w.start();
    board.start();
    ASSERT_TRUE(watch(w, shown, [&] { return shown.board > 0; })) << "the board's picture was not shown";
    squat("during a direct session");
    const std::uint64_t during = board.frames();
    ASSERT_TRUE(watch(w, shown, [&] { return board.frames() >= during + 30; }));
    w.stop();
    squat("between two direct sessions");
    shown.board = 0;
    w.start();
    ASSERT_TRUE(watch(w, shown, [&] { return shown.board > 0; })) << "the second session showed no picture";
    const std::uint64_t second = board.frames();
    ASSERT_TRUE(watch(w, shown, [&] { return board.frames() >= second + 30; }));
    EXPECT_TRUE(w.isStreamActive());
    for (auto& t : tries) EXPECT_FALSE(t->output().contains("received")) << "nobody got the board's video";
}

}  // namespace
