// Shared pieces of the engine tests: private state folders, a configuration
// for a test coordinator, the engine's log gathered across drains, and a
// wait with a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "overlay/client/config.h"
#include "overlay/engine/engine.h"
#include "tests/peers/coordinator/test_coordinator.h"

namespace orvix::test {

using namespace std::chrono_literals;

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Points the hardware-serial sources of this process at nothing, so that
// every engine takes a random device id sealed in its own state folder and
// two engines on one host differ.
void useStateFolderDeviceIds();

// One network with the coordinator's key, state in the given folder.
Config configFor(const TestCoordinator& coordinator, const std::string& stateDir);

// Polls the predicate every 10 ms until it holds or the time runs out.
bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

// The engine's log lines, drained and kept in order.
class LogWatch {
public:
    explicit LogWatch(Engine& engine) : engine_(engine) {}
    // Drains the engine and returns every line seen so far.
    std::vector<std::string> lines();
    // Lines that start with the prefix.
    std::size_t count(const std::string& prefix);
    bool has(const std::string& prefix) { return count(prefix) > 0; }
    // The first line that starts with the prefix, empty when none.
    std::string first(const std::string& prefix);

private:
    Engine& engine_;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// Starts an engine in datagram-only mode, as both programs run it.
bool startEngine(Engine& engine, const Config& config, std::string& error);

}  // namespace orvix::test
