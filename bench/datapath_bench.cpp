// Prints what the engine's datagram path costs on loopback against a plain
// UDP socket pair doing the same exchange, side by side in one run: echo
// round trips (p50, p99) for 64- and 1200-byte datagrams and one-way
// datagrams per second for 1200 bytes, direct to a test board and through
// the test coordinator's relay (to a board whose direct path is blocked).
// A bare UDP forwarder between the plain pair shows what two extra legs
// cost by themselves on this machine.
// Not a test: it reports figures, ratios and goals, with the machine's load.
// A run whose load did not happen prints no figures: a board that did not
// register, a path other than the one measured (direct, relayed), echo
// series mostly unanswered or a blast of which nothing arrived.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_goal.h"
#include "overlay/client/machine_sources.h"
#include "overlay/engine/engine.h"
#include "overlay/protocol/ids.h"
#include "tests/peers/board/test_board.h"
#include "tests/peers/coordinator/test_coordinator.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using orvix::Bytes;

constexpr int kEchoRounds = 2000;
constexpr int kBlast = 20000;
constexpr std::size_t kSmall = 64;
constexpr std::size_t kLarge = 1200;
// Fewer answered echo rounds than this share and the series did not run.
constexpr double kLeastAnswered = 0.9;
constexpr const char* kName = "datapath_bench";

struct Echo {
    double p50us = 0;
    double p99us = 0;
    std::size_t answered = 0;
};

// Datagrams a one-way blast got through, and at what rate.
struct Blast {
    double rate = 0;
    long delivered = 0;
};

// Datagrams per second a receiver took in, from `t0` (just before the
// first send) to the last arrival: `delivered` is read every millisecond
// until it reaches `target` or stands still for 100 ms.
template <typename Count>
Blast deliveredRate(Clock::time_point t0, long target, Count delivered) {
    long last = delivered();
    Clock::time_point lastAt = Clock::now();
    while (last < target && Clock::now() - lastAt < 100ms) {
        std::this_thread::sleep_for(1ms);
        const long now = delivered();
        if (now != last) {
            last = now;
            lastAt = Clock::now();
        }
    }
    const double secs = std::chrono::duration<double>(lastAt - t0).count();
    return {secs > 0 ? double(last) / secs : 0.0, last};
}

Echo summarize(std::vector<double> us) {
    Echo e;
    e.answered = us.size();
    if (us.empty()) return e;
    std::sort(us.begin(), us.end());
    e.p50us = us[us.size() / 2];
    e.p99us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    return e;
}

// ---- plain UDP ----

int boundSocket(sockaddr_in& addr) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int buf = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

struct PlainUdp {
    PlainUdp() {
        a = boundSocket(aAddr);
        b = boundSocket(bAddr);
    }
    ~PlainUdp() {
        ::close(a);
        ::close(b);
    }
    Echo echo(std::size_t size) {
        std::atomic<bool> done{false};
        std::thread echoer = startEchoer(done);
        Echo result = rounds(bAddr, size);
        done = true;
        echoer.join();
        return result;
    }
    // The same rounds through a third socket whose thread only forwards:
    // the floor for any relay, two extra legs on loopback and no work.
    Echo relayEcho(std::size_t size) {
        sockaddr_in rAddr{};
        const int r = boundSocket(rAddr);
        std::atomic<bool> done{false};
        std::thread echoer = startEchoer(done);
        std::thread relay([&] {
            std::vector<std::uint8_t> buf(65536);
            while (!done) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = ::recvfrom(r, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0) continue;
                const sockaddr_in& to = from.sin_port == bAddr.sin_port ? aAddr : bAddr;
                ::sendto(r, buf.data(), std::size_t(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            }
        });
        Echo result = rounds(rAddr, size);
        done = true;
        echoer.join();
        relay.join();
        ::close(r);
        return result;
    }

    // Socket b answers every datagram to its sender until done.
    std::thread startEchoer(std::atomic<bool>& done) {
        return std::thread([this, &done] {
            std::vector<std::uint8_t> buf(65536);
            while (!done) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = ::recvfrom(b, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n > 0) ::sendto(b, buf.data(), std::size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        });
    }
    // Socket a sends each round to `to` and times its own answer.
    Echo rounds(const sockaddr_in& to, std::size_t size) {
        std::vector<std::uint8_t> out(size, 0x5a), in(65536);
        std::vector<double> us;
        for (int i = 0; i < kEchoRounds; ++i) {
            const auto t0 = Clock::now();
            ::sendto(a, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            if (::recv(a, in.data(), in.size(), 0) > 0)
                us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        return summarize(us);
    }
    Blast rate(std::size_t size) {
        std::atomic<long> got{0};
        std::atomic<bool> done{false};
        std::thread receiver([&] {
            std::vector<std::uint8_t> buf(65536);
            while (!done)
                if (::recv(b, buf.data(), buf.size(), 0) > 0) got++;
        });
        std::vector<std::uint8_t> out(size, 0x5a);
        const auto t0 = Clock::now();
        for (int i = 0; i < kBlast; ++i)
            ::sendto(a, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&bAddr), sizeof bAddr);
        const Blast blast = deliveredRate(t0, kBlast, [&] { return got.load(); });
        done = true;
        receiver.join();
        return blast;
    }
    int a = -1, b = -1;
    sockaddr_in aAddr{}, bAddr{};
};

// ---- the engine ----

// The engine's handler as a waitable count of datagrams, and the driver of
// the echo rounds.
//
// Like for like: the plain pair's client thread sends and then receives its
// own answer, so the thread that takes each answer has only just gone to
// sleep. An application's receive point on the engine is its datagram
// handler, on the engine thread; sending from the bench thread and timing
// there would add a thread hop (the handler waking the bench thread) that
// the plain pair lacks, and it would charge the engine for a receiving
// thread idle for a whole round, which on a virtual machine's polling idle
// costs a slow wake-up of its own. So the rounds run where an application
// answering from its handler would run them: the handler takes the time of
// each echo and sends the next datagram itself. Only the first datagram of
// a series (and a resend after a lost one) comes from the bench thread,
// which the handler wakes only when the series ends: a third thread woken
// every round would be charged to the engine as well.
struct Arrivals {
    void add(std::uint64_t from, const std::uint8_t* data, std::size_t length) {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(mu);
        ++count;
        // Only the answer to the datagram in flight counts; a late answer
        // to one given up for lost does not.
        if (engine && from == target && rounds > 0 && length >= sizeof seq &&
            std::memcmp(data, &seq, sizeof seq) == 0) {
            us.push_back(std::chrono::duration<double, std::micro>(now - sentAt).count());
            if (--rounds > 0) {
                sendLocked();
                return;
            }
        }
        cv.notify_all();
    }
    // Runs `n` echo rounds with `to`, each timed from its send to its
    // answer's arrival at the handler.
    std::vector<double> echo(orvix::Engine& e, std::uint64_t to, std::size_t size, int n) {
        std::unique_lock<std::mutex> lock(mu);
        engine = &e;
        target = to;
        out.assign(std::max(size, sizeof seq), 0x5a);
        rounds = n;
        us.clear();
        us.reserve(std::size_t(n));
        while (rounds > 0) {
            sendLocked();
            // Runs until the series ends or nothing arrives for 500 ms: that
            // round is lost, and the next one starts from here.
            for (;;) {
                const long seen = count;
                cv.wait_for(lock, 500ms, [&] { return rounds == 0; });
                if (rounds == 0) break;
                if (count == seen) {
                    --rounds;
                    break;
                }
            }
        }
        engine = nullptr;
        return us;
    }
    bool waitFor(long n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, timeout, [&] { return count >= n; });
    }
    long value() {
        std::lock_guard<std::mutex> lock(mu);
        return count;
    }

    // Sends the next round's datagram, numbered; the handler and the bench
    // thread both send under `mu`, always taken before the engine's lock.
    void sendLocked() {
        ++seq;
        std::memcpy(out.data(), &seq, sizeof seq);
        sentAt = Clock::now();
        engine->sendDatagram(target, out.data(), out.size());
    }

    std::mutex mu;
    std::condition_variable cv;
    long count = 0;
    orvix::Engine* engine = nullptr;
    std::uint64_t target = 0;
    Bytes out;
    int rounds = 0;
    std::uint32_t seq = 0;
    Clock::time_point sentAt{};
    std::vector<double> us;
};

Echo engineEcho(orvix::Engine& engine, Arrivals& arrivals, std::uint64_t board, std::size_t size) {
    return summarize(arrivals.echo(engine, board, size, kEchoRounds));
}

// Datagrams the board received per second; `sendSeconds` is how long the
// engine's sendDatagram calls alone took.
Blast engineRate(orvix::Engine& engine, orvix::test::TestBoard& board, std::size_t size, double& sendSeconds) {
    board.setEcho(false);
    const Bytes out(size, 0x5a);
    const auto base = board.counts().datagramsReceived;
    const auto t0 = Clock::now();
    for (int i = 0; i < kBlast; ++i) engine.sendDatagram(board.deviceId(), out.data(), out.size());
    sendSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const Blast blast = deliveredRate(t0, kBlast, [&] { return long(board.counts().datagramsReceived - base); });
    board.setEcho(true);
    return blast;
}

// A registered board, or none (and why).
std::unique_ptr<orvix::test::TestBoard> startBoard(const orvix::test::TestCoordinator& coord,
                                                   const std::string& serial, std::string& why) {
    orvix::test::BoardSettings s;
    s.networkKey = coord.networkKey();
    s.serial = serial;
    s.name = serial;
    s.coordinator = coord.endpoint();
    // The bench counts what arrives and never reads the record.
    s.recordLimit = 0;
    auto board = std::make_unique<orvix::test::TestBoard>(s);
    std::string error;
    if (!board->start(error)) {
        why = "board " + serial + ": " + error;
        return nullptr;
    }
    if (!board->waitFor([&] { return board->registered(); }, 30s)) {
        why = "board " + serial + " did not register";
        return nullptr;
    }
    return board;
}

// Sends until the first echo comes back, so the session exists.
bool warmUp(orvix::Engine& engine, Arrivals& arrivals, std::uint64_t board) {
    const Bytes hello = {1};
    for (int i = 0; i < 100; ++i) {
        const long next = arrivals.value() + 1;
        engine.sendDatagram(board, hello.data(), hello.size());
        if (arrivals.waitFor(next, 200ms)) return true;
    }
    return false;
}

void row(const char* what, const Echo& e, const Echo& plain) {
    std::printf("  %-30s p50 %8.1f us  p99 %8.1f us   (plain UDP p50 %6.1f, p99 %6.1f; p50 ratio %.2f)\n",
                what, e.p50us, e.p99us, plain.p50us, plain.p99us,
                plain.p50us > 0 ? e.p50us / plain.p50us : 0.0);
}

// The engines' state folders, removed however the run ends.
struct StateDirs {
    ~StateDirs() {
        std::error_code ec;
        for (const std::string& d : made) std::filesystem::remove_all(d, ec);
    }
    // A fresh folder; empty when none could be made.
    std::string make() {
        std::string dir = (std::filesystem::temp_directory_path() / "orvix-bench-XXXXXX").string();
        if (!::mkdtemp(dir.data())) return {};
        made.push_back(dir);
        return dir;
    }
    std::vector<std::string> made;
};

orvix::Config configIn(const orvix::test::TestCoordinator& coord, const std::string& dir) {
    orvix::Config cfg;
    cfg.Networks.push_back(orvix::Network{"Bench", coord.networkKey()});
    cfg.Active = 0;
    cfg.StateDir = dir;
    return cfg;
}

// A second engine that counts what reaches its handler and, while asked
// to, answers each datagram from inside the handler.
struct PeerEngine {
    ~PeerEngine() { engine.stop(); }
    orvix::Engine engine;
    std::atomic<long> got{0};
    std::atomic<bool> echo{true};
    bool start(const orvix::test::TestCoordinator& coord, const std::string& dir) {
        engine.setDatagramHandler([this](std::uint64_t from, const std::uint8_t* d, std::size_t n) {
            got++;
            if (echo) engine.sendDatagram(from, d, n);
        });
        std::string error;
        return !dir.empty() && engine.start(configIn(coord, dir), error) &&
               coord.waitFor([&] { return engine.status().Connected; }, 30s);
    }
    Blast rate(orvix::Engine& from, std::size_t size) {
        echo = false;
        const Bytes out(size, 0x5a);
        const long base = got;
        const auto t0 = Clock::now();
        for (int i = 0; i < kBlast; ++i) from.sendDatagram(engine.deviceId(), out.data(), out.size());
        const Blast blast = deliveredRate(t0, kBlast, [&] { return got - base; });
        echo = true;
        return blast;
    }
};

// The path the engine has to a peer: "p2p", "relay", or empty.
std::string pathTo(const orvix::Engine& engine, std::uint64_t peer) {
    const std::string mac = orvix::formatMac(peer);
    for (const orvix::PeerStatus& p : engine.status().Peers)
        if (p.MAC == mac) return p.Path;
    return {};
}

// Waits up to 30 s for each peer's path to be the one named; empty when
// they are, else what is wrong.
struct PathWanted {
    const char* peer;
    std::uint64_t id;
    const char* path;
};
std::string pathsAre(const orvix::Engine& engine, const std::vector<PathWanted>& wanted) {
    const auto deadline = Clock::now() + 30s;
    for (;;) {
        std::string wrong;
        for (const PathWanted& w : wanted) {
            const std::string path = pathTo(engine, w.id);
            if (path != w.path)
                wrong += std::string(wrong.empty() ? "" : "; ") + "the path to the " + w.peer + " is \"" + path +
                         "\", not \"" + w.path + "\"";
        }
        if (wrong.empty() || Clock::now() > deadline) return wrong;
        std::this_thread::sleep_for(100ms);
    }
}

// Empty when each echo series had its answers, else which did not.
std::string unanswered(const std::vector<std::pair<const char*, const Echo*>>& series) {
    std::string wrong;
    for (const auto& [what, echo] : series)
        if (double(echo->answered) < kLeastAnswered * kEchoRounds)
            wrong += std::string(wrong.empty() ? "" : "; ") + what + ": " + std::to_string(echo->answered) + " of " +
                     std::to_string(kEchoRounds) + " echo rounds answered";
    return wrong;
}

int run() {
    // Each engine of this process takes a random device id kept in its own
    // state folder instead of the one this machine's serial gives.
    orvix::MachineSources nowhere;
    nowhere.dmiTable = "/nonexistent/dmi";
    nowhere.machineIdFiles = {"/nonexistent/machine-id"};
    orvix::setMachineSourcesForTests(nowhere);

    std::string error;
    orvix::test::CoordinatorSettings cs;
    cs.heartbeatIntervalSec = 1;
    orvix::test::TestCoordinator coord(cs);
    if (!coord.start(error)) return bench::refuse(kName, "coordinator: " + error);
    auto direct = startBoard(coord, "bench-direct-" + std::to_string(::getpid()), error);
    if (!direct) return bench::refuse(kName, error);
    auto relayed = startBoard(coord, "bench-relayed-" + std::to_string(::getpid()), error);
    if (!relayed) return bench::refuse(kName, error);
    relayed->setDirectBlocked(true);

    StateDirs dirs;
    const std::string dir = dirs.make();
    if (dir.empty()) return bench::refuse(kName, "no state folder");
    const orvix::Config cfg = configIn(coord, dir);

    // Before the engine, whose handler counts into it until it stops.
    Arrivals arrivals;
    orvix::Engine engine;
    engine.setDatagramHandler([&](std::uint64_t from, const std::uint8_t* d, std::size_t n) { arrivals.add(from, d, n); });
    if (!engine.start(cfg, error)) return bench::refuse(kName, "engine: " + error);
    if (!coord.waitFor([&] { return engine.status().Connected; }, 30s))
        return bench::refuse(kName, "the engine was not admitted by the coordinator");
    if (!warmUp(engine, arrivals, direct->deviceId()) || !warmUp(engine, arrivals, relayed->deviceId()))
        return bench::refuse(kName, "no session with the boards");

    PeerEngine other;
    if (!other.start(coord, dirs.make()) || !warmUp(engine, arrivals, other.engine.deviceId()))
        return bench::refuse(kName, "no session with the second engine");

    // Each series runs on the path it is named after.
    const std::vector<PathWanted> paths = {{"direct board", direct->deviceId(), "p2p"},
                                           {"relayed board", relayed->deviceId(), "relay"},
                                           {"second engine", other.engine.deviceId(), "p2p"}};
    if (const std::string wrong = pathsAre(engine, paths); !wrong.empty()) return bench::refuse(kName, wrong);
    const auto relayedBefore = coord.counts();

    bench::printLoad("before");
    PlainUdp plain;
    const Echo plainSmall = plain.echo(kSmall), plainLarge = plain.echo(kLarge);
    const Echo plainRelayLarge = plain.relayEcho(kLarge);
    const Blast plainBlast = plain.rate(kLarge);

    const Echo dSmall = engineEcho(engine, arrivals, direct->deviceId(), kSmall);
    const Echo dLarge = engineEcho(engine, arrivals, direct->deviceId(), kLarge);
    const Echo rSmall = engineEcho(engine, arrivals, relayed->deviceId(), kSmall);
    const Echo rLarge = engineEcho(engine, arrivals, relayed->deviceId(), kLarge);
    const Echo eLarge = engineEcho(engine, arrivals, other.engine.deviceId(), kLarge);
    const Blast eBlast = other.rate(engine, kLarge);
    double dSend = 0, rSend = 0;
    const Blast dBlast = engineRate(engine, *direct, kLarge, dSend);
    const Blast rBlast = engineRate(engine, *relayed, kLarge, rSend);

    // What ran: every path still the one named, the echo series answered,
    // something of every blast delivered.
    if (const std::string wrong = pathsAre(engine, paths); !wrong.empty())
        return bench::refuse(kName, "after the series: " + wrong);
    if (const std::string wrong = unanswered({{"plain 64 B", &plainSmall},
                                              {"plain 1200 B", &plainLarge},
                                              {"plain via forwarder", &plainRelayLarge},
                                              {"direct 64 B", &dSmall},
                                              {"direct 1200 B", &dLarge},
                                              {"relayed 64 B", &rSmall},
                                              {"relayed 1200 B", &rLarge},
                                              {"engine to engine", &eLarge}});
        !wrong.empty())
        return bench::refuse(kName, wrong);
    for (const auto& [what, blast] : {std::pair{"plain UDP", plainBlast}, std::pair{"direct", dBlast},
                                      std::pair{"relayed", rBlast}, std::pair{"engine to engine", eBlast}})
        if (blast.delivered == 0) return bench::refuse(kName, std::string("nothing of the ") + what + " blast arrived");
    if (coord.counts().relayed <= relayedBefore.relayed)
        return bench::refuse(kName, "the coordinator relayed nothing for the relayed board");
    const double plainRate = plainBlast.rate, eRate = eBlast.rate, dRate = dBlast.rate, rRate = rBlast.rate;

    std::printf("Echo round trip on loopback, %d rounds each:\n", kEchoRounds);
    row("direct, 64 B", dSmall, plainSmall);
    row("direct, 1200 B", dLarge, plainLarge);
    row("engine to engine, 1200 B", eLarge, plainLarge);
    row("relayed, 64 B", rSmall, plainSmall);
    row("relayed, 1200 B", rLarge, plainLarge);
    row("plain, via forwarder, 1200 B", plainRelayLarge, plainLarge);
    std::printf("One-way 1200-byte datagrams delivered per second (%d sent each):\n", kBlast);
    std::printf("  plain UDP %10.0f/s  (%ld delivered)\n", plainRate, plainBlast.delivered);
    std::printf("  direct    %10.0f/s  (ratio %.2f, %ld delivered)\n", dRate, dRate / plainRate, dBlast.delivered);
    std::printf("  relayed   %10.0f/s  (ratio %.2f, %ld delivered)\n", rRate, rRate / plainRate, rBlast.delivered);
    std::printf("  engine to engine %7.0f/s  (ratio %.2f, %ld delivered)\n", eRate, eRate / plainRate,
                eBlast.delivered);
    std::printf("  engine sendDatagram calls: direct %.0f/s, relayed %.0f/s (what the receiver must keep up with)\n",
                kBlast / dSend, kBlast / rSend);

    const double directEcho = dLarge.p50us / plainLarge.p50us;
    const double relayEcho = rLarge.p50us / plainRelayLarge.p50us;
    const double floorAdds = (plainRelayLarge.p50us - plainLarge.p50us) / plainLarge.p50us;
    std::printf("  (the forwarder adds %.2f plain round trips; the relay adds %.2f to the direct echo)\n",
                floorAdds, (rLarge.p50us - dLarge.p50us) / plainLarge.p50us);
    bench::goal("direct echo p50 / plain UDP's", directEcho, bench::Bound::AtMost, 2.0);
    bench::goal("engine-to-engine throughput / plain UDP's", eRate / plainRate, bench::Bound::AtLeast, 0.75);
    bench::goal("direct throughput / plain UDP's", dRate / plainRate, bench::Bound::AtLeast, 0.5);
    // The two extra legs are the floor: a bare forwarding thread between
    // the plain pair pays them with no work at all.
    bench::goal("relayed echo p50 / a bare forwarder's", relayEcho, bench::Bound::AtMost, 1.3);
    bench::printLoad("after");

    engine.stop();
    other.engine.stop();
    direct->stop();
    relayed->stop();
    coord.stop();
    return 0;
}

}  // namespace

int main() { return run(); }
