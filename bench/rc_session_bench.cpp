// Prints the RC jitter the board sees during a station session in one
// process: the link with its engine and bridge, the test coordinator and a
// test board on loopback, the board's 1080p30 H.264 video decoded and
// painted by the video widget (offscreen), its MAVLink telemetry parsed,
// the one-second ping, and the RC client on a joystick of the scripted
// hidapi. The board time-stamps every RC channel packet as it takes it;
// the intervals are printed (p50, p99, max of |interval - 20 ms|) beside
// the stalls of the GUI thread of the same run (a 20 ms tick on it more
// than 60 ms late, as the render diagnostics count hitches). Goals: p99
// under 2 ms, max under 10 ms. Not a test: it reports figures only.
//
//   rc_session_bench [--seconds N] [--stall-ms N]
//
// --stall-ms blocks the GUI thread for N ms once a second on top of the
// session's own work.
#include <QApplication>
#include <QDateTime>
#include <QFile>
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

#include "bench/gui_stalls.h"
#include "station/link/app_dir.h"
#include "station/link/local_ports.h"
#include "station/link/mav_parser.h"
#include "station/link/orvix_link.h"
#include "station/link/video_widget.h"
#include "tests/peers/board/control_service.h"
#include "tests/peers/board/stream_feed.h"
#include "tests/peers/board/test_board.h"
#include "tests/peers/coordinator/test_coordinator.h"
#include "tests/peers/mavlink_source/sim_vehicle.h"
#include "tests/peers/video_source/video_source.h"
#include "tests/station/link/rc_rig.h"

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

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void printLoad(const char* when) {
    QFile f(QStringLiteral("/proc/loadavg"));
    if (f.open(QIODevice::ReadOnly))
        std::printf("machine load %s (1, 5, 15 min): %s\n", when, f.readAll().split(' ').mid(0, 3).join(' ').constData());
}

int fail(const char* what) {
    std::fprintf(stderr, "rc_session_bench: %s\n", what);
    return 1;
}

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
    printLoad("before");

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
    if (!coordinator.start(error)) return fail(error.c_str());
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
    tarvex::test::RcArrivals arrivals(control);
    if (!board.start(error)) return fail(error.c_str());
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
    video.setVideoSender(QHostAddress(QHostAddress::LocalHost), link->videoForwardPort());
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
    if (!source.start(error)) return fail(error.c_str());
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

    // The measured span.
    GuiStalls gui(stallMs);
    const auto from = Clock::now();
    const quint64 sentBefore = rig.client().rcPacketsSent();
    const int pingsBefore = static_cast<int>(rig.pingReplies().size());
    const int mavBefore = mavFrames;
    gui.start();
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    app.exec();
    const auto to = Clock::now();
    const quint64 sent = rig.client().rcPacketsSent() - sentBefore;
    gui.stop();

    std::vector<Clock::time_point> during;
    for (const auto t : arrivals.times())
        if (t >= from && t <= to) during.push_back(t);
    std::vector<double> jitter;
    for (std::size_t i = 1; i < during.size(); ++i)
        jitter.push_back(std::abs(std::chrono::duration<double, std::milli>(during[i] - during[i - 1]).count() - 20.0));
    QImage frame;
    const bool hasFrame = video.currentFrame(frame);
    std::printf("session %d s: video %dx%d shown=%s, MAVLink frames %d, ping replies %d, GUI stall %d ms/s\n",
                seconds, frame.width(), frame.height(), hasFrame ? "yes" : "no", mavFrames - mavBefore,
                static_cast<int>(rig.pingReplies().size()) - pingsBefore, stallMs);
    std::printf("RC at the board: sent %llu, received %zu\n", static_cast<unsigned long long>(sent), during.size());
    std::printf("RC interval jitter (|interval - 20 ms|): p50 %.3f ms, p99 %.3f ms, max %.3f ms (goal p99 < 2, max < 10)\n",
                percentile(jitter, 0.5), percentile(jitter, 0.99),
                jitter.empty() ? 0.0 : *std::max_element(jitter.begin(), jitter.end()));
    std::printf("GUI thread: %d stalls over 60 ms, longest tick %.1f ms late\n", gui.hitches(), gui.longestLateMs());
    printLoad("after");

    telemetry.stop();
    source.stop();
    video.stop();
    rig.client().stop();
    link->stop();
    board.stop();
    coordinator.stop();
    return 0;
}
