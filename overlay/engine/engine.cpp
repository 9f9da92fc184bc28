// The engine facade, start and stop, the handlers and the deferred calls
// through which they run.
#include <chrono>
#include <exception>
#include <utility>

#include "overlay/engine/engine_impl.h"
#include "overlay/protocol/ids.h"

namespace orvix {

// Runs an engine's life cycle and the program's handlers. Starting ends the former run, loads
// configuration, device id, identity and keys, clears the run state and then launches the engine
// thread. Handler calls are queued under the state lock and run later without it, so a handler may
// call back into the engine. The facade at the end forwards to the implementation, which holds all
// the state.
SteadyTime steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Engine::Impl::Impl(const EngineOptions& opts) : options(opts) {}

// Destroying a std::thread that is still joinable would terminate the process, so the thread is
// joined first.
Engine::Impl::~Impl() { stop(); }

bool Engine::Impl::start(const Config& config, std::string& error) {
    if (engineThread.load() == std::this_thread::get_id()) {
        // The old thread cannot be waited for from itself.
        error = "the engine cannot be restarted from inside its own handler";
        return false;
    }
    // Must come before the lock: the engine thread takes the same mutex in runPendingCalls, so
    // joining it while holding that mutex could deadlock. It also means that a start which fails
    // further down leaves the former run ended.
    stop();

    std::lock_guard<std::recursive_mutex> lock(mu);
    cfg = config;
    if (cfg.StateDir.empty()) cfg.StateDir = Config::defaultDir();

    if (!cfg.validate(error)) {
        state = "error";
        lastError = error;
        return false;
    }

    std::string notice, idError;
    deviceID = cfg.loadOrCreateDeviceId(notice, idError);
    if (!idError.empty()) {
        error = idError;
        state = "error";
        lastError = idError;
        log("error: " + idError);
        return false;
    }
    macStr = formatMac(deviceID);
    // sendDatagram compares against this copy without taking the state lock.
    ownId = deviceID;

    identity = X25519Key{};
    std::string identityError;
    if (cfg.loadOrCreateIdentity(identity.priv, identity.Pub, identityError)) {
        identity.valid = true;
        // A failed self-test discards the loaded key but does not fail the start: the reason goes
        // into the identity log line below, and the engine runs with an identity marked invalid.
        std::string selfTest = x25519SelfTestErr();
        if (!selfTest.empty()) {
            identityError = selfTest;
            identity = X25519Key{};
        }
    } else {
        identity = X25519Key{};
    }

    try {
        keys = deriveNetworkKeys(cfg.Secret, cfg.NetworkID);
        haveKeys = true;
    } catch (const std::exception& e) {
        error = e.what();
        state = "error";
        lastError = error;
        return false;
    }

    resetRunState();
    state = "starting";
    // The stop() above left this flag set, so it has to be cleared before the new thread is
    // launched.
    stopFlag = false;

    // Written after the log is emptied for this run, so that the notice
    // (a replaced device file, say) reaches the program instead of being lost.
    if (!notice.empty()) log(notice);

    log("starting: server=" + cfg.Server + " network=" + std::to_string(cfg.NetworkID) +
        " device=" + macStr + " secret=" + cfg.maskSecret());
    std::string idLine = std::string("identity: valid=") + (identity.valid ? "yes" : "no");
    if (!identityError.empty()) idLine += " err=" + identityError;
    log(idLine);
    if (cfg.LegacyNetworkID)
        log("config: network_id is obsolete and ignored — the coordinator identifies the "
            "network by the join secret");

    runningFlag = true;
    // The state lock is still held here, so the new thread cannot enter a section guarded by it
    // until start returns.
    thread = std::thread([this] { threadMain(); });
    return true;
}

void Engine::Impl::resetRunState() {
    peers.clear();
    c2s.reset();
    s2c.reset();
    registered = false;
    relayEnabled = false;
    configVer = 0;
    configChanged = false;
    lastAck = 0;
    ignoredAckFailures = 0;
    logLimits.clear();
    lateAnswersUntil = 0;
    hbInterval = 5000;
    assignedIPs.clear();
    cidr.clear();
    dns.clear();
    publicEp = Endpoint{};
    registerCount = 0;
    registerPacket.clear();
    seriesFailure.clear();
    registerEph = X25519Key{};
    nextRegisterAt = 0;
    nextHeartbeatAt = 0;
    nextPunchTickAt = 0;
    bytesIn = bytesOut = pktsIn = pktsOut = 0;
    salt.fill(0);
    pinsTried = false;
    pinsAvailable = false;
    peerPins.clear();
    unconfirmedPins.clear();
    pinsDirty = false;
    nextPinsSaveAt = 0;
    labelCache = computeLabel();
    lastError.clear();
    logLines.clear();
    // Deferred calls and the inbox are emptied together, because a queued delivery holds only a
    // run index into the inbox. The remembered handler slot goes too, since it indexes the handler
    // list being cleared.
    pendingCalls.clear();
    inbox.clear();
    inboxHandlerKnown = false;
}

void Engine::Impl::stop() {
    stopFlag = true;
    sockEvent.raise();
    // A handler runs on the engine thread: waiting for that thread there
    // would never end, so from there the flag alone asks it to stop.
    if (engineThread.load() == std::this_thread::get_id()) return;
    // Not joinable when no thread was started or it was already joined, which makes repeated stops
    // harmless.
    if (thread.joinable()) thread.join();
    runningFlag = false;
}

void Engine::Impl::setDatagramHandler(DatagramHandler handler) {
    DatagramHandler old;
    {
        std::lock_guard<std::mutex> lock(dgramMu);
        old = std::move(onDatagram);
        onDatagram = std::move(handler);
        dgramOnly = static_cast<bool>(onDatagram);
        // inboxHandler compares this counter to notice a replacement in the middle of a pass.
        // Datagrams already in the inbox keep the handler copy their tag names: if the first three
        // arrived under slot 0, they still go there while later ones use slot 1.
        ++dgramGeneration;
    }
    // `old` is destroyed here, outside the handler lock.
}

void Engine::Impl::setDirectoryHandler(DirectoryHandler handler) {
    DirectoryHandler old;
    {
        std::lock_guard<std::mutex> lock(dgramMu);
        // Moved out so that the old handler's captured state is destroyed after the lock is
        // released. An answer already queued carries its own copy and still reaches the old
        // handler.
        old = std::move(OnDirectory);
        OnDirectory = std::move(handler);
    }
}

void Engine::Impl::runPendingCalls() {
    {
        std::lock_guard<std::recursive_mutex> lock(mu);
        // Calls and inbox are taken in one lock hold, so the run indices inside the calls match
        // the datagrams in `delivering`.
        runningCalls.swap(pendingCalls);
        takeInbox();
    }
    for (auto& call : runningCalls) call();
    runningCalls.clear();
    // Cleared only after the last call, as deliverRun reads payload bytes and handlers from it.
    delivering.clear();
}

// ---- facade ----

Engine::Engine() : impl_(std::make_unique<Impl>()) {}
Engine::Engine(const EngineOptions& options) : impl_(std::make_unique<Impl>(options)) {}
// Defaulted here, where Impl is a complete type, as unique_ptr needs to delete it.
Engine::~Engine() = default;

bool Engine::start(const Config& config, std::string& error) {
    return impl_->start(config, error);
}

void Engine::stop() { impl_->stop(); }

// Read without the state lock, so it does not wait for an engine pass.
bool Engine::running() const { return impl_->runningFlag; }

EngineStatus Engine::status() const { return impl_->status(); }

std::uint64_t Engine::deviceId() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    return impl_->deviceID;
}

std::vector<std::string> Engine::drainLog() { return impl_->drainLog(); }

void Engine::setTraceLog(bool on) { impl_->traceLog = on; }

void Engine::setDatagramHandler(DatagramHandler handler) {
    impl_->setDatagramHandler(std::move(handler));
}

void Engine::setDirectoryHandler(DirectoryHandler handler) {
    impl_->setDirectoryHandler(std::move(handler));
}

void Engine::requestDirectory() { impl_->requestDirectory(); }

bool Engine::sendDatagram(std::uint64_t peer, const std::uint8_t* data, std::size_t length) {
    return impl_->sendDatagram(peer, data, length);
}

bool Engine::sendDatagramNow(std::uint64_t peer, const std::uint8_t* data, std::size_t length) {
    return impl_->sendDatagramNow(peer, data, length);
}

}  // namespace orvix
