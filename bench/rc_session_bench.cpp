// Prints the RC jitter the board sees during a station session in one
// process: the link with its engine and bridge, the test coordinator and a
// test board on loopback, the board's 1080p30 H.264 video decoded and
// painted by the video widget (offscreen), its MAVLink telemetry parsed,
// the one-second ping, and the RC client on a joystick of the scripted
// hidapi. The board's kernel time-stamps every RC channel packet as it
// reaches the board's socket; the intervals are printed (p50, p99, max of
// |interval - 20 ms|) beside the floor of the same run (a bare thread of
// the RC sender's scheduling class on the same absolute 20 ms schedule, in
// this process, on the same cores) and the stalls of the GUI thread (a
// 20 ms tick on it more than 60 ms late, as the render diagnostics count
// hitches). Goal: the board's p99 within 1 ms of the floor's. It refuses,
// with no figures, when the video was not shown (from the link's forward,
// named as its sender), or the telemetry, the pings or the joystick's
// packets did not run.
//
//   rc_session_bench [--seconds N] [--stall-ms N]
//
// --stall-ms blocks the GUI thread for N ms once a second on top of the
// session's own work.
#include <QApplication>
#include <QDateTime>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "bench/bench_goal.h"
#include "bench/gui_stalls.h"
#include "bench/rc_floor.h"
#include "station/base/app_dir.h"
#include "station/base/local_ports.h"
#include "station/telemetry/mav_parser.h"
#include "station/link/orvix_link.h"
#include "station/video/video_widget.h"
#include "tests/peers/board/control_service.h"
#include "tests/peers/board/stream_feed.h"
#include "tests/peers/board/test_board.h"
#include "tests/peers/coordinator/test_coordinator.h"
#include "tests/peers/mavlink_source/sim_vehicle.h"
#include "tests/peers/video_source/video_source.h"
#include "tests/station/input/rc_rig.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

quint16 freePort() {
    QUdpSocket probe;
    probe.bind(QHostAddress(QHostAddress::LocalHost), 0, QAbstractSocket::DontShareAddress);
    return probe.localPort();
}

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

constexpr char kName[] = "rc_session_bench";

int fail(const std::string& what) { return bench::refuse(kName, what); }

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int seconds = 30;
    int stallMs = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) {
            seconds = std::max(1, std::atoi(argv[i + 1]));
        } else if (!std::strcmp(argv[i], "--stall-ms")) {
            stallMs = std::max(0, std::atoi(argv[i + 1]));
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--stall-ms N]\n", argv[0]);
            return 2;
        }
    }
    QApplication app(argc, argv);
    gst_init(nullptr, nullptr);
    bench::printLoad("before");

    // A state folder and program folder of its own, never the user's.
    QTemporaryDir home, appDir;
    setenv("XDG_DATA_HOME", home.path().toUtf8().constData(), 1);
    setApplicationDir(appDir.path());
    LocalPorts ports;
    ports.bridge = freePort();
    ports.video = freePort();
    ports.ssh = freePort();
    ports.sshFallback = freePort();
    setLocalPorts(ports);

    orvix::test::TestCoordinator coordinator;
    std::string error;
    if (!coordinator.start(error)) return fail(error);
    OrvixLink* link = OrvixLink::instance();
    QString linkError;
    if (!link->start(QString::fromStdString(coordinator.networkKey()), linkError)) return fail("link did not start");
    if (!runUntil([&] { return link->isConnected(); }, 20s)) return fail("link did not register");

    orvix::test::BoardSettings settings;
    settings.networkKey = coordinator.networkKey();
    settings.serial = "rc-session-bench";
    settings.name = "Bench";
    settings.echo = false;
    orvix::test::ControlService control;
    orvix::test::TestBoard board(settings);
    control.attachTo(board);
    tarvex::test::answerPings(control);
    if (!board.start(error)) return fail(error);
    tarvex::test::RcArrivals arrivals(board);
    if (!board.waitFor([&] { return board.registered(); }, 20s)) return fail("board did not register");
    const quint64 boardId = board.deviceId();
    link->setActivePeer(boardId);
    bool answered = false;
    QObject::connect(link, &OrvixLink::controlDatagramReceived, [&](quint64 from, const QByteArray& d) {
        if (from == boardId && d.startsWith("SETS")) answered = true;
    });
    for (int round = 0; round < 20 && !answered; ++round) {
        link->sendControl("GETS");
        runUntil([&] { return answered; }, 1s);
    }
    if (!answered) return fail("no session with the board");
    const quint64 station = link->ownMac();

    // The session's load: the video shown, the telemetry parsed, the ping.
    VideoWidget video(ports.video);
    QObject::connect(&video, &VideoWidget::heldPortChanged, link, &OrvixLink::setVideoReceiver);
    // The widget takes video only from the sender it is told: the link's
    // forwarding socket.
    const quint16 videoSender = link->videoForwardPort();
    if (videoSender == 0) return fail("the link has no video forwarding socket to name as the video's sender");
    video.setVideoSender(QHostAddress(QHostAddress::LocalHost), videoSender);
    int framesShown = 0;
    bool counting = false;
    // Frames presented, from the widget's once-a-second rate.
    QObject::connect(&video, &VideoWidget::fpsChanged, [&](int fps) {
        if (counting) framesShown += fps;
    });
    video.resize(1280, 720);
    video.show();
    video.start();
    orvix::test::VideoSourceSettings videoSettings;
    videoSettings.width = 1920;
    videoSettings.height = 1080;
    videoSettings.fps = 30;
    videoSettings.bitrateKbps = 4000;
    orvix::test::StreamSink videoSink = board.streamSink(station, 2);
    orvix::test::VideoSource source(
        videoSettings, [videoSink](const std::uint8_t* data, std::size_t size, const orvix::test::RtpPacketInfo&) {
            videoSink(orvix::Bytes(data, data + size));
        });
    if (!source.start(error)) return fail(error);
    MavParser parser;
    int mavFrames = 0;
    QObject::connect(link, &OrvixLink::telemetryReceived, [&](const QByteArray& frame) {
        parser.feed(frame);
        ++mavFrames;
    });
    mavsim::SimVehicle vehicle;
    std::deque<orvix::Bytes> pending;
    std::uint64_t simMs = 0;
    orvix::test::StreamFeed telemetry(board.streamSink(station, 3), 10ms, [&]() -> std::optional<orvix::Bytes> {
        while (pending.empty()) {
            simMs += 10;
            for (auto& f : vehicle.framesDue(simMs)) pending.push_back(std::move(f));
        }
        orvix::Bytes f = std::move(pending.front());
        pending.pop_front();
        return f;
    });

    tarvex::test::RcRig rig(ports.bridge);
    if (!rig.start()) return fail("the scripted joystick did not connect");
    rig.move(1024);
    quint32 pingSeq = 0;
    QTimer pinger;
    QObject::connect(&pinger, &QTimer::timeout, [&] { rig.ping(++pingSeq); });
    pinger.start(1000);
    if (!runUntil([&] { return arrivals.times().size() > 10; }, 20s)) return fail("no RC packets at the board");

    // The measured span, with the floor beside it.
    GuiStalls gui(stallMs);
    bench::PacingFloor floor;
    const auto from = Clock::now();
    const quint64 sentBefore = rig.client().rcPacketsSent();
    const int pingsBefore = static_cast<int>(rig.pingReplies().size());
    const int mavBefore = mavFrames;
    counting = true;
    floor.start();
    gui.start();
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    app.exec();
    const auto to = Clock::now();
    floor.stop();
    counting = false;
    const quint64 sent = rig.client().rcPacketsSent() - sentBefore;
    gui.stop();

    std::vector<std::int64_t> during;
    for (const auto t : arrivals.times())
        if (t >= from && t <= to) during.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    const std::vector<double> jitter = bench::rcJitterMs(during);
    const std::vector<double> floorJitter = bench::rcJitterMs(floor.wakeups());
    QImage frame;
    const bool hasFrame = video.currentFrame(frame);
    const int mav = mavFrames - mavBefore;
    const int pings = static_cast<int>(rig.pingReplies().size()) - pingsBefore;
    std::printf("session %d s: video %dx%d from 127.0.0.1:%u, %d frames shown, MAVLink frames %d, ping replies %d, "
                "GUI stall %d ms/s\n",
                seconds, frame.width(), frame.height(), videoSender, framesShown, mav, pings, stallMs);
    if (!hasFrame || frame.width() != 1920 || frame.height() != 1080 || framesShown < seconds)
        return fail("the 1080p video was not shown (" + std::to_string(framesShown) + " frames of " +
                    std::to_string(frame.width()) + "x" + std::to_string(frame.height()) + ")");
    if (mav == 0) return fail("no telemetry was parsed");
    if (pings == 0) return fail("no ping was answered");
    if (sent == 0 || during.size() < 2) return fail("the joystick's RC packets did not reach the board");
    if (floorJitter.empty()) return fail("the floor thread did not run");

    const double p99 = bench::percentileOf(jitter, 0.99);
    const double floorP99 = bench::percentileOf(floorJitter, 0.99);
    std::printf("RC at the board: sent %llu, received %zu\n", static_cast<unsigned long long>(sent), during.size());
    std::printf("RC interval jitter at the board's socket (|interval - 20 ms|): p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                bench::percentileOf(jitter, 0.5), p99, *std::max_element(jitter.begin(), jitter.end()));
    std::printf("floor, a bare thread (%s) on the same absolute 20 ms schedule, %d cores: p50 %.3f ms, p99 %.3f ms, "
                "max %.3f ms\n",
                floor.scheduling().toUtf8().constData(), bench::allowedCores(), bench::percentileOf(floorJitter, 0.5),
                floorP99, *std::max_element(floorJitter.begin(), floorJitter.end()));
    std::printf("GUI thread: %d stalls over 60 ms, longest tick %.1f ms late\n", gui.hitches(), gui.longestLateMs());
    bench::goal("RC p99 |interval - 20 ms| at the board's socket minus the floor's, ms", p99 - floorP99,
                bench::Bound::AtMost, 1.0);
    bench::printLoad("after");

    telemetry.stop();
    source.stop();
    video.stop();
    rig.client().stop();
    link->stop();
    board.stop();
    coordinator.stop();
    return 0;
}
