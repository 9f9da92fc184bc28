// Prints how the engine serves its program while junk floods its socket:
// how long status() takes (p50, p99, the longest) and how many heartbeats
// the coordinator answers per second, against the same figures without the
// flood. Not a test: it reports figures and the goal "a snapshot within
// 2 s under a flood", which no timed test holds. A run whose flood met no
// socket at the engine's port, or whose engine sent no heartbeat when
// quiet, prints no figures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_goal.h"
#include "overlay/client/machine_sources.h"
#include "overlay/engine/engine.h"
#include "tests/peers/coordinator/test_coordinator.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPhase = 10s;

struct Figures {
    double p50ms = 0;
    double p99ms = 0;
    double maxms = 0;
    double beatsPerSecond = 0;
};

// Takes snapshots back to back for one phase, and counts the heartbeats
// the coordinator answered meanwhile.
Figures measure(orvix::Engine& engine, const orvix::test::TestCoordinator& coord) {
    std::vector<double> ms;
    const auto beatsBefore = coord.counts().heartbeatAcks;
    const auto start = Clock::now();
    while (Clock::now() - start < kPhase) {
        const auto t = Clock::now();
        const orvix::EngineStatus s = engine.status();
        (void)s;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        std::this_thread::sleep_for(5ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Figures f;
    std::sort(ms.begin(), ms.end());
    f.p50ms = ms[ms.size() / 2];
    f.p99ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    f.maxms = ms.back();
    f.beatsPerSecond = double(coord.counts().heartbeatAcks - beatsBefore) / seconds;
    return f;
}

void row(const char* what, const Figures& f) {
    std::printf("  %-12s status() p50 %7.3f ms  p99 %7.3f ms  longest %8.3f ms   heartbeats answered %.2f/s\n",
                what, f.p50ms, f.p99ms, f.maxms, f.beatsPerSecond);
}

// A fresh folder for the engine's state, removed with this.
struct StateDir {
    StateDir() {
        path = (std::filesystem::temp_directory_path() / "orvix-flood-XXXXXX").string();
        if (!::mkdtemp(path.data())) path.clear();
    }
    ~StateDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

// Junk sent to the engine's port on a connected socket, so that a port
// nobody holds shows as refused sends instead of passing unseen.
struct Flood {
    std::atomic<long> sent{0};
    std::atomic<long> refused{0};
    std::atomic<int> error{0};
};

void flood(const orvix::Endpoint& target, const std::atomic<bool>& flooding, Flood& out) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(target.Port);
    std::memcpy(&sa.sin_addr.s_addr, target.IP.data(), 4);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        out.error = errno;
        if (fd >= 0) ::close(fd);
        return;
    }
    const unsigned char bytes[36] = {0x4f};
    while (flooding) {
        if (::send(fd, bytes, sizeof bytes, 0) == ssize_t(sizeof bytes)) {
            ++out.sent;
        } else if (errno == ECONNREFUSED) {
            ++out.refused;
        } else if (errno != EAGAIN && errno != ENOBUFS && errno != EINTR) {
            out.error = errno;
            break;
        }
    }
    ::close(fd);
}

int run() {
    const char* const name = "engine_flood_bench";
    StateDir state;
    if (state.path.empty()) return bench::refuse(name, "no state folder");
    const std::string& dir = state.path;
    orvix::MachineSources sources;
    sources.dmiTable = dir + "/no-dmi";
    sources.machineIdFiles = {dir + "/no-machine-id"};
    orvix::setMachineSourcesForTests(sources);

    orvix::test::CoordinatorSettings settings;
    settings.heartbeatIntervalSec = 1;
    orvix::test::TestCoordinator coord(settings);
    std::string error;
    if (!coord.start(error)) return bench::refuse(name, "coordinator: " + error);
    orvix::Config cfg;
    cfg.Networks.push_back(orvix::Network{"Bench", coord.networkKey()});
    cfg.Active = 0;
    cfg.StateDir = dir;
    orvix::Engine engine;
    engine.setDatagramHandler([](std::uint64_t, const std::uint8_t*, std::size_t) {});
    if (!engine.start(cfg, error) || !coord.waitFor([&] { return engine.status().Connected; }, 30s))
        return bench::refuse(name, "engine: " + (error.empty() ? std::string("not admitted") : error));
    const auto client = coord.client(engine.deviceId());
    if (!client) return bench::refuse(name, "the coordinator does not know the engine");
    const orvix::Endpoint target = client->endpoint;

    bench::printLoad("before");
    std::printf("The engine's snapshot and heartbeat (1 s interval), %lld s per phase:\n",
                static_cast<long long>(kPhase.count()));
    const Figures quiet = measure(engine, coord);
    // The pace to keep under the flood: none measured, nothing to keep.
    if (quiet.beatsPerSecond <= 0) return bench::refuse(name, "the coordinator answered no heartbeat in the quiet phase");
    row("quiet", quiet);

    std::atomic<bool> flooding{true};
    Flood junk;
    std::thread flooder([&] { flood(target, flooding, junk); });
    const Figures flooded = measure(engine, coord);
    flooding = false;
    flooder.join();
    // The flood must have reached a socket at the engine's port the whole
    // phase: refused sends mean nobody held it.
    if (junk.error != 0) return bench::refuse(name, std::string("the flood's socket: ") + std::strerror(junk.error));
    if (junk.refused > 0)
        return bench::refuse(name, std::to_string(junk.refused.load()) + " junk datagrams refused: no socket at " +
                                       std::to_string(target.Port));
    if (junk.sent == 0) return bench::refuse(name, "no junk datagram was sent");
    if (!engine.status().Connected) return bench::refuse(name, "the engine lost the coordinator during the flood");
    row("flooded", flooded);
    std::printf("  (%ld junk datagrams sent to the engine's port %u during the flood)\n", junk.sent.load(),
                unsigned(target.Port));
    bench::goal("longest snapshot under the flood, ms", flooded.maxms, bench::Bound::AtMost, 2000);
    bench::goal("heartbeats answered per second under the flood / quiet", flooded.beatsPerSecond / quiet.beatsPerSecond,
                bench::Bound::AtLeast, 0.8);
    bench::printLoad("after");
    engine.stop();
    return 0;
}

}  // namespace

int main() { return run(); }
