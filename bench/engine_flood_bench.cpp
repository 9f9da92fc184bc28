// Prints how the engine serves its program while junk floods its socket:
// how long status() takes (p50, p99, the longest) and how many heartbeats
// the coordinator answers per second, against the same figures without the
// flood. Not a test: it reports figures and the goal "a snapshot within
// 2 s under a flood", which no timed test holds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace

int main() {
    std::string dir = (std::filesystem::temp_directory_path() / "orvix-flood-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return 1;
    orvix::MachineSources sources;
    sources.dmiTable = dir + "/no-dmi";
    sources.machineIdFiles = {dir + "/no-machine-id"};
    orvix::setMachineSourcesForTests(sources);

    orvix::test::CoordinatorSettings settings;
    settings.heartbeatIntervalSec = 1;
    orvix::test::TestCoordinator coord(settings);
    std::string error;
    if (!coord.start(error)) {
        std::fprintf(stderr, "coordinator: %s\n", error.c_str());
        return 1;
    }
    orvix::Config cfg;
    cfg.Networks.push_back(orvix::Network{"Bench", coord.networkKey()});
    cfg.Active = 0;
    cfg.StateDir = dir;
    orvix::Engine engine;
    engine.setDatagramHandler([](std::uint64_t, const std::uint8_t*, std::size_t) {});
    if (!engine.start(cfg, error) || !coord.waitFor([&] { return engine.status().Connected; }, 30s)) {
        std::fprintf(stderr, "engine: %s\n", error.empty() ? "not admitted" : error.c_str());
        return 1;
    }
    const orvix::Endpoint target = coord.client(engine.deviceId())->endpoint;

    std::printf("The engine's snapshot and heartbeat (1 s interval), %lld s per phase:\n",
                static_cast<long long>(kPhase.count()));
    const Figures quiet = measure(engine, coord);
    row("quiet", quiet);

    std::atomic<bool> flooding{true};
    std::atomic<long> junk{0};
    std::thread flood([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(target.Port);
        std::memcpy(&sa.sin_addr.s_addr, target.IP.data(), 4);
        const unsigned char bytes[36] = {0x4f};
        while (flooding) {
            ::sendto(fd, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            ++junk;
        }
        ::close(fd);
    });
    const Figures flooded = measure(engine, coord);
    flooding = false;
    flood.join();
    row("flooded", flooded);
    std::printf("  (%ld junk datagrams sent during the flood)\n", junk.load());
    std::printf("Goals:\n");
    std::printf("  a snapshot within 2 s under the flood: longest %.3f ms  %s\n", flooded.maxms,
                flooded.maxms < 2000 ? "met" : "NOT MET");
    std::printf("  heartbeats keep their pace under the flood: %.2f/s of %.2f/s  %s\n",
                flooded.beatsPerSecond, quiet.beatsPerSecond,
                flooded.beatsPerSecond >= 0.8 * quiet.beatsPerSecond ? "met" : "NOT MET");
    engine.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
