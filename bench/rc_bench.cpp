// Prints how evenly the RC link client paces its channel packets: the
// intervals between packets as a receiver sees them over 60 s at 50 Hz
// (p50, p99 and largest deviation from 20 ms) and how many went missing,
// then how many MAVLink frames the telemetry parser reads a second on one
// core. Not a test: it reports figures only.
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
#include <QFile>
#include <QHostAddress>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/gui_stalls.h"
#include "station/link/crossfire_client.h"
#include "station/link/joystick_handler.h"
#include "station/link/mav_parser.h"
#include "tests/peers/mavlink_source/sim_vehicle.h"
#include "tests/station/link/fake_hidapi/fake_hidapi.h"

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

// A plain UDP receiver on its own thread, time-stamping every 32-byte
// datagram as it arrives.
class Receiver {
public:
    bool bind(Endpoint& where) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        timeval tv{0, 200000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::mt19937 random(std::random_device{}());
        for (int attempt = 0; attempt < 100; ++attempt) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(where.port);
            if (where.host.empty()) {
                const std::uint32_t host = (127u << 24) | ((random() % 254 + 1) << 16) |
                                           ((random() % 254 + 1) << 8) | (random() % 254 + 1);
                a.sin_addr.s_addr = htonl(host);
            } else if (::inet_pton(AF_INET, where.host.c_str(), &a.sin_addr) != 1) {
                return false;
            }
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                socklen_t len = sizeof a;
                ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
                char text[INET_ADDRSTRLEN];
                ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
                where.host = text;
                where.port = ntohs(a.sin_port);
                return true;
            }
            if (!where.host.empty()) return false;
        }
        return false;
    }
    void start() {
        thread_ = std::thread([this] {
            unsigned char buf[64];
            while (!stop_) {
                const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
                if (n == 32) arrivals_.push_back(Clock::now());
            }
        });
    }
    std::vector<Clock::time_point> finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
        return arrivals_;
    }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<Clock::time_point> arrivals_;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void printLoad() {
    QFile f(QStringLiteral("/proc/loadavg"));
    if (f.open(QIODevice::ReadOnly))
        std::printf("machine load (1, 5, 15 min): %s\n", f.readAll().split(' ').mid(0, 3).join(' ').constData());
}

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
    printLoad();

    Receiver receiver;
    const bool timed = ownReceiver || listen.port != 0;
    if (timed) {
        if (!receiver.bind(listen)) {
            std::fprintf(stderr, "cannot bind the receiver\n");
            return 1;
        }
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
    if (!joystick.hasData()) {
        std::fprintf(stderr, "the scripted joystick did not connect\n");
        return 1;
    }

    std::printf("RC packets to %s:%u for %d s at 50 Hz\n", target.host.c_str(), target.port, seconds);
    const quint64 sentBefore = client.rcPacketsSent();
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    GuiStalls gui(stallMs);
    gui.start();
    app.exec();
    gui.stop();
    std::printf("GUI thread: %d stalls over 60 ms, longest tick %.1f ms late (stall-ms %d)\n", gui.hitches(),
                gui.longestLateMs(), stallMs);
    const quint64 sent = client.rcPacketsSent() - sentBefore;
    client.stop();
    std::printf("sent: %llu packets (%.1f/s)\n", static_cast<unsigned long long>(sent),
                static_cast<double>(sent) / seconds);

    if (timed) {
        // Let the last packets land before the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::vector<Clock::time_point> arrivals = receiver.finish();
        std::vector<double> jitter;
        for (std::size_t i = 1; i < arrivals.size(); ++i)
            jitter.push_back(std::abs(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count() - 20.0));
        const long long lost = static_cast<long long>(client.rcPacketsSent()) - static_cast<long long>(arrivals.size());
        std::printf("received: %zu, lost: %lld\n", arrivals.size(), lost);
        std::printf("interval jitter (|interval - 20 ms|): p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                    percentile(jitter, 0.5), percentile(jitter, 0.99),
                    jitter.empty() ? 0.0 : *std::max_element(jitter.begin(), jitter.end()));
    }
    mavlinkParseRate();
    printLoad();
    return 0;
}
