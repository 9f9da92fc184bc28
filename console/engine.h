// The console's client around the overlay engine: the engine run with the
// status endpoint opened before it and the PID file written after it, the
// gateway for hosted LANs, and the orderly stop of all of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "console/lanfwd.h"
#include "console/status_server.h"
#include "overlay/client/config.h"
#include "overlay/engine/engine.h"
#include "overlay/protocol/messages.h"

namespace orvix::console {

class ConsoleClient {
public:
    // Creates the engine in its console variant and notes the time.
    ConsoleClient();
    ~ConsoleClient();
    ConsoleClient(const ConsoleClient&) = delete;
    ConsoleClient& operator=(const ConsoleClient&) = delete;

    // The engine, for installing handlers and sending datagrams.
    Engine& engine() { return engine_; }

    // Opens the status endpoint on `statusAddress`, starts the engine and
    // writes the PID file into the configuration's state directory. False
    // with the reason: "status endpoint <addr>: <error>" or the engine's.
    bool start(const Config& config, const std::string& statusAddress, std::string& error);
    // Stops the engine, removes the PID file, closes the status endpoint
    // and removes the gateway's firewall rules. Safe to call more than once.
    void stop();

    // The status answer of this moment.
    std::string statusNow() const;
    // The status endpoint's port, 0 before start.
    std::uint16_t statusPort() const { return status_.port(); }

    // Takes a route list from the coordinator: the routes whose gateway is
    // this client's first overlay address go to the gateway with the subnet.
    void applyForwarding(const std::vector<ManagedRoute>& routes, std::uint32_t firstIp,
                         const std::string& cidr);

private:
    Engine engine_;
    std::string startedAt_;
    StatusServer status_;
    Gateway gateway_;
    std::mutex mu_;
    std::string stateDir_;
    bool started_ = false;
};

// The hosted LANs of a route list: routes via `firstIp`, probe = that address.
std::vector<LAN> hostedLans(const std::vector<ManagedRoute>& routes, std::uint32_t firstIp);

}  // namespace orvix::console
