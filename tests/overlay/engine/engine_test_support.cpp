/*
 * Gives the engine tests private surroundings and a way to watch the engine from outside. The
 * device-id sources have to be redirected before an engine starts, which the fixture does in
 * SetUp. LogWatch keeps what it drains, so repeated queries see the earlier lines too.
 */
#include "tests/overlay/engine/engine_test_support.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "overlay/client/machine_sources.h"

namespace orvix::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvix-engine-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real folder name only after the
    // call.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, since an exception
    // leaving a destructor would end the program.
    std::filesystem::remove_all(path_, ec);
}

void useStateFolderDeviceIds() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Static, so the empty folder lasts as long as the process and the files named in it stay
        // missing.
        static TempDir nowhere;
        MachineSources sources;
        sources.dmiTable = nowhere.file("no-dmi");
        sources.machineIdFiles = {nowhere.file("no-machine-id")};
        setMachineSourcesForTests(sources);
    });
}

Config configFor(const TestCoordinator& coordinator, const std::string& stateDir) {
    Config cfg;
    cfg.Networks.push_back(Network{"Test", coordinator.networkKey()});
    cfg.Active = 0;
    cfg.StateDir = stateDir;
    return cfg;
}

bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The predicate is tested before the clock, so it runs at least once even with a timeout of 0.
    for (;;) {
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

std::vector<std::string> LogWatch::lines() {
    // Held over both the drain and the copy, so lines drained by two callers cannot interleave.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& line : engine_.drainLog()) lines_.push_back(std::move(line));
    return lines_;
}

std::size_t LogWatch::count(const std::string& prefix) {
    std::size_t n = 0;
    // lines() takes the lock itself, so mu_ must not be held here.
    for (const auto& line : lines())
        if (line.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

std::string LogWatch::first(const std::string& prefix) {
    for (const auto& line : lines())
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
    return {};
}

bool startEngine(Engine& engine, const Config& config, std::string& error) {
    // Set before the start, so a handler is in place before a first datagram can arrive.
    engine.setDatagramHandler([](std::uint64_t, const std::uint8_t*, std::size_t) {});
    return engine.start(config, error);
}

}  // namespace orvix::test
