#include "console/engine.h"

#include <ctime>

#include "console/config.h"
#include "console/device_label.h"
#include "console/log.h"
#include "console/machine_id.h"
#include "console/pid_file.h"
#include "console/status.h"
#include "overlay/protocol/ids.h"

namespace orvix::console {

namespace {

// The console's variant of the engine: it registers with this host's
// device label and hands every accepted route list to the gateway.
EngineOptions consoleOptions(ConsoleClient& client) {
    EngineOptions options;
    options.console = true;
    options.label = DeviceLabel(hostName());
    options.onRegistered = [&client](const RegistrationInfo& info) {
        client.applyForwarding(info.routes, info.firstIp, info.cidr);
    };
    return options;
}

}  // namespace

ConsoleClient::ConsoleClient()
    : engine_(consoleOptions(*this)),
      startedAt_(rfc3339Utc(static_cast<long long>(std::time(nullptr)))),
      status_([this] { return statusNow(); }),
      gateway_(kInterfaceName) {}

ConsoleClient::~ConsoleClient() { stop(); }

std::string ConsoleClient::statusNow() const {
    return statusBody(BuildStatus(engine_.status(), StatusExtras{startedAt_}));
}

bool ConsoleClient::start(const Config& config, const std::string& statusAddress, std::string& error) {
    if (!status_.start(statusAddress, error)) return false;
    if (!engine_.start(config, error)) {
        status_.stop();
        return false;
    }
    std::lock_guard<std::mutex> lock(mu_);
    started_ = true;
    stateDir_ = config.stateDirectory();
    std::string pidError;
    if (!WritePID(stateDir_, pidError)) logWarn("cannot write pid file", {{"err", pidError}});
    return true;
}

void ConsoleClient::stop() {
    engine_.stop();
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (started_) ClearPID(stateDir_);
        started_ = false;
    }
    status_.stop();
    // Rules added for hosted LANs must not outlive the client.
    gateway_.Clear();
}

void ConsoleClient::applyForwarding(const std::vector<ManagedRoute>& routes, std::uint32_t firstIp,
                                    const std::string& cidr) {
    gateway_.Apply(cidr, hostedLans(routes, firstIp));
}

std::vector<LAN> hostedLans(const std::vector<ManagedRoute>& routes, std::uint32_t firstIp) {
    std::vector<LAN> out;
    if (firstIp == 0) return out;
    for (const ManagedRoute& r : routes) {
        if (r.Via != firstIp) continue;
        // An address inside the LAN finds its interface; this host's
        // overlay address would only find the default route. A destination
        // that is no network stays as it came, for the gateway to refuse.
        LAN lan{r.Dest, {}};
        (void)lanOf(r.Dest, lan);
        out.push_back(lan);
    }
    return out;
}

}  // namespace orvix::console
