#include "tests/reliability/soak/soak.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "overlay/client/machine_sources.h"
#include "overlay/engine/engine.h"
#include "overlay/protocol/ids.h"
#include "tests/overlay/engine/engine_test_support.h"
#include "tests/peers/board/test_board.h"
#include "tests/reliability/soak/process_figures.h"

namespace orvix::test {
namespace {

using Clock = std::chrono::steady_clock;

// Board A lives inside the overlay range, so the engine can reach it only
// through the proxy, never at the address the coordinator lists.
const char* kOverlay = "127.88.0.0/16";
const char* kInsideOverlay = "127.88.0.1";

constexpr std::uint8_t kStream = 1;
constexpr std::uint8_t kViaProxy = 'P';
constexpr std::uint8_t kViaRelay = 'R';
constexpr std::size_t kHead = 10;  // stream, path, sequence number
constexpr std::uint64_t kMarkers = 2;  // sequence numbers 0 and 1 prove each path first

// Datagram n: stream byte, path, n big-endian, then bytes that follow from
// n, 16 to 215 bytes in all.
Bytes datagram(std::uint64_t n, std::uint8_t path) {
    Bytes d(16 + (n * 7919) % 200);
    d[0] = kStream;
    d[1] = path;
    for (int i = 0; i < 8; ++i) d[2 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
    for (std::size_t i = kHead; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(n + i);
    return d;
}

// What the engine's handler sees; written only on the engine thread.
class Tally {
public:
    explicit Tally(std::uint64_t n) : hits_(n, 0) {}
    void add(const std::uint8_t* data, std::size_t length) {
        std::uint64_t n = 0;
        bool good = length >= kHead && data[0] == kStream;
        for (int i = 0; good && i < 8; ++i) n = (n << 8) | data[2 + i];
        good = good && n < hits_.size() && Bytes(data, data + length) == datagram(n, data[1]);
        if (!good) {
            ++corrupted;
            return;
        }
        if (hits_[n]++ > 0) {
            // The markers go out again until their echo is back, so only
            // numbered datagrams, each sent once, count as repeats.
            if (n >= kMarkers) ++duplicates;
            return;
        }
        ++(data[1] == kViaRelay ? relay : proxy);
        bytes += length;
    }
    std::atomic<std::uint64_t> proxy{0}, relay{0}, duplicates{0}, corrupted{0}, bytes{0};

private:
    std::vector<std::uint32_t> hits_;
};

std::unique_ptr<TestBoard> makeBoard(const TestCoordinator& coordinator, std::uint64_t engineId,
                                     const std::string& name, const std::string& bind) {
    BoardSettings s;
    s.networkKey = coordinator.networkKey();
    s.serial = TestBoard::serialForRole("soak-" + name + "-" + std::to_string(::getpid()), engineId, true);
    s.name = name;
    s.bindAddress = bind;
    s.coordinator = coordinator.endpoint();
    return std::make_unique<TestBoard>(s);
}

// Sends a marker until the board's echo of it is back.
bool echoes(Engine& engine, TestBoard& board, const Tally& tally, std::uint64_t seq, std::uint8_t path,
            std::uint64_t& sends) {
    const std::uint64_t before = path == kViaRelay ? tally.relay.load() : tally.proxy.load();
    auto last = Clock::now() - std::chrono::seconds(1);
    const Bytes d = datagram(seq, path);
    return waitUntil(
        [&] {
            if (Clock::now() - last > std::chrono::milliseconds(300)) {
                engine.sendDatagram(board.deviceId(), d.data(), d.size());
                ++sends;
                last = Clock::now();
            }
            return (path == kViaRelay ? tally.relay.load() : tally.proxy.load()) > before;
        },
        std::chrono::seconds(60));
}

}  // namespace

bool runSoak(const SoakSettings& settings, SoakFigures& f, std::string& error) {
    const auto began = Clock::now();
    {
        // Random device ids sealed in the state folder, not this host's.
        static TempDir nowhere;
        MachineSources sources;
        sources.dmiTable = nowhere.file("no-dmi");
        sources.machineIdFiles = {nowhere.file("no-machine-id")};
        setMachineSourcesForTests(sources);
    }
    CoordinatorSettings cs;
    cs.cidr = kOverlay;
    cs.heartbeatIntervalSec = 2;
    TestCoordinator coordinator(cs);
    if (!coordinator.start(error)) return false;

    // Sequence numbers 0 and 1 are the markers that prove each path.
    const std::uint64_t total = settings.datagrams + 2;
    Tally tally(total);
    TempDir state;
    Engine engine;
    engine.setDatagramHandler([&](std::uint64_t, const std::uint8_t* d, std::size_t n) { tally.add(d, n); });
    if (!engine.start(configFor(coordinator, state.path()), error)) return false;
    if (!coordinator.waitFor([&] { return engine.status().Connected; }, std::chrono::seconds(30))) {
        error = "the engine was not admitted";
        return false;
    }
    const auto engineSeen = coordinator.client(engine.deviceId());
    if (!engineSeen) {
        error = "the coordinator does not list the engine";
        return false;
    }
    ImpairmentProxy proxy(settings.impairment);
    if (!proxy.start(engineSeen->endpoint, error)) return false;

    auto proxied = makeBoard(coordinator, engine.deviceId(), "Proxied", kInsideOverlay);
    auto relayed = makeBoard(coordinator, engine.deviceId(), "Relayed", "");
    relayed->setDirectBlocked(true);
    for (TestBoard* b : {proxied.get(), relayed.get()}) {
        if (!b->start(error)) return false;
        if (!b->waitFor([&] { return b->registered(); }, std::chrono::seconds(30))) {
            error = "a board was not admitted";
            return false;
        }
    }
    proxied->addPeerEndpoint(engine.deviceId(), proxy.front());
    proxied->connectTo(engine.deviceId());
    relayed->connectTo(engine.deviceId());
    std::uint64_t markersProxy = 0, markersRelay = 0;
    if (!echoes(engine, *proxied, tally, 0, kViaProxy, markersProxy) ||
        !echoes(engine, *relayed, tally, 1, kViaRelay, markersRelay)) {
        error = "no echo from a board before the soak";
        return false;
    }

    SshTransfers ssh;
    std::thread sshTask;
    std::string sshFailure;
    if (settings.sshTransfers > 0 && ssh.start(settings.orvssh, coordinator.networkKey(), f.sshSkipped)) {
        sshTask = std::thread([&] { ssh.run(settings.sshTransfers, settings.sshBytes, f.sshTransfers, f.sshMatches, sshFailure); });
    } else if (settings.sshTransfers == 0) {
        f.sshSkipped = "no transfers asked for";
    }

    // Steady phase: after a tenth of the datagrams (at least 2000) the
    // boards' records and every buffer have reached their size.
    const std::uint64_t warm = std::min<std::uint64_t>(settings.datagrams, std::max<std::uint64_t>(2000, settings.datagrams / 10));
    const auto sendStart = Clock::now();
    for (std::uint64_t i = 0; i < settings.datagrams; ++i) {
        if (i == warm) f.rssStartKiB = residentKiB();
        const std::uint64_t seq = i + 2;
        const bool viaRelay = i % 5 == 4;
        const Bytes d = datagram(seq, viaRelay ? kViaRelay : kViaProxy);
        engine.sendDatagram((viaRelay ? relayed : proxied)->deviceId(), d.data(), d.size());
        ++(viaRelay ? f.sentRelay : f.sentProxy);
        // Paced in bursts of ten: a delay of up to 2 ms then stays inside the
        // receiver's 64-packet replay window, so what is lost is what the
        // proxy dropped rather than what a burst pushed out of the window.
        if (i % 10 == 9) {
            const auto due = sendStart + std::chrono::microseconds((i + 1) * 1000000 / settings.rate);
            std::this_thread::sleep_until(due);
        }
    }
    // Until the echoes stop coming.
    std::uint64_t seen = 0;
    for (int still = 0; still < 10;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::uint64_t now = tally.proxy + tally.relay + tally.duplicates + tally.corrupted;
        still = now == seen ? still + 1 : 0;
        seen = now;
    }
    if (sshTask.joinable()) sshTask.join();
    if (f.rssStartKiB == 0) f.rssStartKiB = residentKiB();
    f.rssEndKiB = residentKiB();

    for (const PeerStatus& p : engine.status().Peers)
        if (p.MAC == formatMac(proxied->deviceId())) f.proxyPath = p.Path;
    f.deliveredProxy = tally.proxy - 1;  // without the marker
    f.deliveredRelay = tally.relay - 1;
    f.duplicates = tally.duplicates;
    f.corrupted = tally.corrupted;
    // Each distinct delivery crossed twice: to the board and back.
    f.bytesCarried = 2 * tally.bytes;
    for (TestBoard* b : {proxied.get(), relayed.get()}) {
        // A board records every datagram it opened; more than were sent to
        // it means one was opened twice.
        const std::uint64_t sent = b == proxied.get() ? f.sentProxy + markersProxy : f.sentRelay + markersRelay;
        const std::uint64_t got = b->counts().datagramsReceived;
        if (got > sent) f.boardDuplicates += got - sent;
    }
    f.proxy = proxy.counts();
    f.relayed = coordinator.counts().relayed;

    engine.stop();
    ssh.stop();
    proxied->stop();
    relayed->stop();
    proxy.stop();
    coordinator.stop();
    f.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    if (!sshFailure.empty()) f.sshSkipped = "transfer failed: " + sshFailure;
    return true;
}

}  // namespace orvix::test
