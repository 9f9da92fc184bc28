// Prints how evenly the RC link client paces its channel packets: the
// intervals between packets as the receiver's kernel stamps them over 60 s
// at 50 Hz (p50, p99 and largest deviation from 20 ms) and how many went
// missing, beside the floor of the same run (a bare thread of the RC
// sender's scheduling class on the same absolute 20 ms schedule, in this
// process, on the same cores), then how many MAVLink frames the telemetry
// parser reads a second on one core. Goal: the receiver's p99 within 1 ms
// of the floor's. It refuses, with no figures, when the joystick did not
// connect or no packet was sent or, when timed, received.
//
//   rc_bench [--seconds N] [--target HOST:PORT] [--listen HOST:PORT] [--stall-ms N]
//
// --stall-ms blocks the program's GUI thread for N ms once a second, as a
// long paint or a blocking call would, and prints the stalls measured on
// that thread beside the jitter of the same run: the RC packets leave from
// a thread of their own and should not feel them.
// By default the packets go to a plain UDP receiver of its own on a random
// 127.x.y.z address. --target sends them elsewhere (the local control
// bridge, towards the test board); --listen then says where they arrive to
// be timed (without it only the sending side is counted).
#include <QCoreApplication>
#include <QHostAddress>
#include <QTimer>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_goal.h"
#include "bench/gui_stalls.h"
#include "bench/rc_floor.h"
#include "station/input/crossfire_client.h"
#include "station/input/joystick_handler.h"
#include "station/telemetry/mav_parser.h"
#include "tests/peers/common/peer_socket.h"
#include "tests/peers/mavlink_source/sim_vehicle.h"
#include "tests/station/input/fake_hidapi/fake_hidapi.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Endpoint {
    std::string host;
    quint16 port = 0;
};

bool parseEndpoint(const char* text, Endpoint& out) {
    const std::string s(text);
    const auto colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    out.host = s.substr(0, colon);
    out.port = static_cast<quint16>(std::stoi(s.substr(colon + 1)));
    return true;
}

// A plain UDP receiver on its own thread; its kernel time-stamps every
// 32-byte datagram as it reaches the socket (the test peers' socket).
class Receiver {
public:
    bool bind(Endpoint& where) {
        std::string error;
        if (where.host.empty()) {
            std::uint32_t address = 0;
            if (!socket_.bindRandomLoopback(0, address, error)) return false;
        } else {
            in_addr a{};
            if (::inet_pton(AF_INET, where.host.c_str(), &a) != 1) return false;
            if (!socket_.bind(ntohl(a.s_addr), where.port, error)) return false;
        }
        const orvix::Endpoint local = socket_.local();
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, local.IP.data(), text, sizeof text);
        where.host = text;
        where.port = local.Port;
        return true;
    }
    void start() {
        thread_ = std::thread([this] {
            orvix::Bytes buf;
            orvix::Endpoint from;
            Clock::time_point at;
            while (!stop_) {
                socket_.wait(std::chrono::milliseconds(200));
                while (socket_.receive(buf, from, at))
                    if (buf.size() == 32) arrivals_.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
            }
        });
    }
    std::vector<std::int64_t> finish() {
        stop_ = true;
        socket_.wake();
        if (thread_.joinable()) thread_.join();
        socket_.close();
        return arrivals_;
    }

private:
    orvix::test::PeerSocket socket_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::int64_t> arrivals_;
};

constexpr char kName[] = "rc_bench";

// Frames of the simulated vehicle, parsed in a loop for about two seconds.
void mavlinkParseRate() {
    mavsim::SimVehicle vehicle;
    std::vector<QByteArray> frames;
    for (std::uint64_t t = 0; frames.size() < 20000; t += 10)
        for (const auto& f : vehicle.framesDue(t))
            frames.emplace_back(reinterpret_cast<const char*>(f.data()), static_cast<qsizetype>(f.size()));
    MavParser parser;
    std::uint64_t parsed = 0;
    double sum = 0;
    const auto begin = Clock::now();
    while (Clock::now() - begin < std::chrono::seconds(2)) {
        for (const QByteArray& f : frames) sum += parser.feed(f).headingDeg;
        parsed += frames.size();
    }
    const double secs = std::chrono::duration<double>(Clock::now() - begin).count();
    std::printf("MAVLink parse: %.2f M frames/s on one core (%llu frames, checksum %.0f)\n",
                static_cast<double>(parsed) / secs / 1e6, static_cast<unsigned long long>(parsed), sum);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int seconds = 60;
    int stallMs = 0;
    Endpoint target, listen;
    bool ownReceiver = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) {
            seconds = std::max(1, std::atoi(argv[i + 1]));
        } else if (!std::strcmp(argv[i], "--target") && parseEndpoint(argv[i + 1], target)) {
            ownReceiver = false;
        } else if (!std::strcmp(argv[i], "--listen") && parseEndpoint(argv[i + 1], listen)) {
        } else if (!std::strcmp(argv[i], "--stall-ms")) {
            stallMs = std::max(0, std::atoi(argv[i + 1]));
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--target HOST:PORT] [--listen HOST:PORT] [--stall-ms N]\n",
                         argv[0]);
            return 2;
        }
    }
    bench::printLoad("before");

    Receiver receiver;
    const bool timed = ownReceiver || listen.port != 0;
    if (timed) {
        if (!receiver.bind(listen)) return bench::refuse(kName, "cannot bind the receiver");
        if (ownReceiver) target = listen;
        receiver.start();
    }

    // A scripted joystick holding its sticks centred.
    fakehid::plug({.path = "/dev/hidraw-bench", .product = L"Bench Joystick"});
    JoystickHandler joystick;
    CrossfireClient client(QString::fromStdString(target.host), target.port, &joystick);
    client.start();
    const auto ready = Clock::now() + std::chrono::seconds(20);
    while (!(joystick.isConnected()) && Clock::now() < ready) app.processEvents(QEventLoop::AllEvents, 50);
    std::vector<std::uint8_t> report(35, 0);
    for (int i = 0; i < 16; ++i) report[4 + 2 * i] = 0x04;  // raw 1024 on every axis
    fakehid::sendReport("/dev/hidraw-bench", report);
    while (!joystick.hasData() && Clock::now() < ready) app.processEvents(QEventLoop::AllEvents, 50);
    if (!joystick.hasData()) return bench::refuse(kName, "the scripted joystick did not connect");

    std::printf("RC packets to %s:%u for %d s at 50 Hz\n", target.host.c_str(), target.port, seconds);
    const quint64 sentBefore = client.rcPacketsSent();
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    GuiStalls gui(stallMs);
    bench::PacingFloor floor;
    floor.start();
    gui.start();
    app.exec();
    gui.stop();
    floor.stop();
    std::printf("GUI thread: %d stalls over 60 ms, longest tick %.1f ms late (stall-ms %d)\n", gui.hitches(),
                gui.longestLateMs(), stallMs);
    const quint64 sent = client.rcPacketsSent() - sentBefore;
    client.stop();
    std::printf("sent: %llu packets (%.1f/s)\n", static_cast<unsigned long long>(sent),
                static_cast<double>(sent) / seconds);

    if (sent == 0) return bench::refuse(kName, "no RC packet was sent");
    const std::vector<double> floorJitter = bench::rcJitterMs(floor.wakeups());
    if (floorJitter.empty()) return bench::refuse(kName, "the floor thread did not run");
    const double floorP99 = bench::percentileOf(floorJitter, 0.99);
    std::printf("floor, a bare thread (%s) on the same absolute 20 ms schedule, %d cores: p50 %.3f ms, p99 %.3f ms, "
                "max %.3f ms\n",
                floor.scheduling().toUtf8().constData(), bench::allowedCores(), bench::percentileOf(floorJitter, 0.5),
                floorP99, *std::max_element(floorJitter.begin(), floorJitter.end()));
    if (timed) {
        // Let the last packets land before the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::vector<std::int64_t> arrivals = receiver.finish();
        if (arrivals.size() < 2) return bench::refuse(kName, "the receiver got no RC packets");
        const std::vector<double> jitter = bench::rcJitterMs(arrivals);
        const long long lost = static_cast<long long>(client.rcPacketsSent()) - static_cast<long long>(arrivals.size());
        const double p99 = bench::percentileOf(jitter, 0.99);
        std::printf("received: %zu, lost: %lld\n", arrivals.size(), lost);
        std::printf("interval jitter at the receiver's socket (|interval - 20 ms|): p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                    bench::percentileOf(jitter, 0.5), p99, *std::max_element(jitter.begin(), jitter.end()));
        bench::goal("RC p99 |interval - 20 ms| at the receiver's socket minus the floor's, ms", p99 - floorP99,
                    bench::Bound::AtMost, 1.0);
    }
    mavlinkParseRate();
    bench::printLoad("after");
    return 0;
}
