// The engine thread: set-up, the pass loop, shutdown, receive dispatch by
// packet type and sender, and the timers in their order.
#include <algorithm>
#include <string>

#include "overlay/client/local_net.h"
#include "overlay/engine/engine_impl.h"

namespace orvix {

namespace {

constexpr int kPassWaitMs = 250;
constexpr std::size_t kRecvBufferSize = 65535;
constexpr int kReceiveBufferBytes = 1 << 20;
constexpr std::uint16_t kCoordinatorPort = 3457;
// A pass reads at most this many datagrams before it runs the timers, so a
// flood cannot hold the lock for long or starve the heartbeat; what is left
// wakes the next pass at once.
constexpr int kMaxDatagramsPerPass = 256;
constexpr int kTracedDatagrams = 12;
// Datagrams taken by one receive call; each has a slot of kRecvBufferSize.
constexpr std::size_t kRecvSlots = 8;

// Received datagrams traced so far by all engines of the process.
std::atomic<int> udpLogged{0};

}  // namespace

void resetDatagramTraceCount() { udpLogged = 0; }

void Engine::Impl::threadMain() {
    engineThread = std::this_thread::get_id();
    if (threadSetUp()) {
        threadLoop();
        threadShutDown();
    }
    {
        // Callers' sends read the socket under the lock.
        std::lock_guard<std::recursive_mutex> lock(mu);
        sock.close();
    }
    engineThread = std::thread::id();
    runningFlag = false;
}

bool Engine::Impl::openSocket() {
    std::lock_guard<std::recursive_mutex> lock(mu);
    // The console keeps IPv6 sources; the ground station speaks IPv4 only.
    if (!sock.open(options.console)) {
        fail("cannot create the UDP socket");
        return false;
    }
    if (!sock.bindAny()) {
        fail("cannot bind the UDP socket");
        return false;
    }
    sock.setReceiveBuffer(kReceiveBufferBytes);
    sock.receiveRunsTogether();
    if (!sockEvent.isOpen()) {
        fail("cannot create the socket event");
        return false;
    }
    return true;
}

bool Engine::Impl::threadSetUp() {
    if (!openSocket()) return false;
    recvBuf.assign(kRecvSlots * kRecvBufferSize, 0);

    tunnelMode = !dgramOnly;
    {
        std::lock_guard<std::recursive_mutex> lock(mu);
        resetTunnelState();
    }
    if (tunnelMode) {
        std::string error;
        if (!tunnelOpen(error)) {
            fail(error);
            return false;
        }
    }
    if (!resolveServer()) {
        fail("cannot resolve coordinator " + cfg.Server);
        if (tunnelMode) tunnelClose();
        return false;
    }
    log("coordinator resolved to " + srv.toString());
    if (tunnelMode) tunnelServerResolved();

    std::lock_guard<std::recursive_mutex> lock(mu);
    state = "registering";
    nextRegisterAt = steadyNow();
    return true;
}

void Engine::Impl::threadLoop() {
    outbox.open();
    while (!stopFlag) {
        // Datagrams already queued are sent at once; with none, the wait
        // ends when one is queued. Lowering the signal costs a system
        // call: only when it was raised.
        if (outbox.sleepIfEmpty()) {
            bool woken = false;
            waitForInput(sock, sockEvent, tunnelWaitFd(), kPassWaitMs, &woken);
            outbox.awake();
            if (woken) sockEvent.clear();
        }
        if (stopFlag) break;
        {
            std::lock_guard<std::recursive_mutex> lock(mu);
            flushOutbox();
            drainUdp();
            if (tunnelMode) tunnelPass();
            timers(steadyNow());
        }
        runPendingCalls();
        // What the handlers answered goes out now, in one batch, rather
        // than after the next wait.
        if (!outbox.empty()) {
            std::lock_guard<std::recursive_mutex> lock(mu);
            flushOutbox();
        }
        if (tunnelMode) tunnelAfterPass();
    }
}

void Engine::Impl::threadShutDown() {
    {
        std::lock_guard<std::recursive_mutex> lock(mu);
        // From here on senders send themselves, after what was queued.
        outbox.close();
        flushOutbox();
        if (registered) {
            sendBye();
            registered = false;
        }
    }
    if (tunnelMode) tunnelClose();
    std::lock_guard<std::recursive_mutex> lock(mu);
    // The records end here, and with them the pins only their punches made.
    while (!unconfirmedPins.empty()) dropUnconfirmedPin(*unconfirmedPins.begin());
    flushPeerPins();
    sock.close();
    // Whatever was left out so far is counted before the end.
    reportSuppressedLogs(steadyNow(), true);
    state = "stopped";
    log("stopped");
}

bool Engine::Impl::resolveServer() {
    std::string host;
    std::uint16_t port = 0;
    if (!splitEndpoint(cfg.Server, host, port)) {
        host = cfg.Server;
        port = kCoordinatorPort;
    }
    Endpoint found;
    if (!resolveIpv4(host, port, found)) return false;
    std::lock_guard<std::recursive_mutex> lock(mu);
    srv = found;
    return true;
}

void Engine::Impl::drainUdp() {
    if (!sock.isOpen()) return;
    UdpSocket::Received got[kRecvSlots];
    int left = kMaxDatagramsPerPass;
    while (left > 0) {
        const std::size_t slots = std::min<std::size_t>(kRecvSlots, static_cast<std::size_t>(left));
        std::size_t count = 0;
        int code = 0;
        auto result = sock.receiveBatch(recvBuf.data(), kRecvBufferSize, slots, got, count, code);
        if (result == UdpSocket::RecvResult::WouldBlock) return;
        if (result == UdpSocket::RecvResult::Error) {
            log("udp read failed (error " + std::to_string(code) + ")");
            return;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* slot = recvBuf.data() + i * kRecvBufferSize;
            // A slot holds one datagram or a run of them kept together.
            std::size_t at = 0;
            do {
                const std::uint8_t* data = slot + at;
                const std::size_t length = std::min(got[i].segment, got[i].length - at);
                if (firstTimes(udpLogged, kTracedDatagrams))
                    trace("udp IN " + std::to_string(length) + "B type=" +
                          (length >= 4 ? std::to_string(data[3]) : std::string("?")) + " from " +
                          got[i].sender.toString());
                handleDatagram(data, length, got[i].sender);
                at += length;
                --left;
            } while (at < got[i].length && got[i].segment > 0);
        }
        // A short batch took all that was waiting; whatever arrives later
        // keeps the socket readable, so the next wait ends at once. Not
        // asking again spares a receive that would only say "nothing".
        if (count < slots) return;
    }
    // Datagrams left over keep the socket readable, so the next wait ends at once.
}

void Engine::Impl::handleDatagram(const std::uint8_t* data, std::size_t length,
                                  const Endpoint& sender) {
    Packet p;
    if (!parsePacket(data, length, p)) return;
    const std::uint8_t type = p.Header.Type;

    if (sender.Port != srv.Port) {
        // Only peer traffic is taken from another port.
        switch (type) {
            case TypePunchInit: handlePunchInit(p, sender, false); break;
            case TypePunchResp: handlePunchResp(p, sender, false); break;
            case TypeData: handlePeerData(p, sender, false); break;
            case TypeDatagram: handlePeerDatagram(p, sender, false); break;
            default: break;
        }
        return;
    }

    const bool fromServer = isServer(sender);
    switch (type) {
        case TypeRegisterOk: if (fromServer) onRegisterOk(p); break;
        case TypeHeartbeatAck: if (fromServer) onHeartbeatAck(p); break;
        case TypePunchInit: handlePunchInit(p, sender, false); break;
        case TypePunchResp: handlePunchResp(p, sender, false); break;
        case TypeData: handlePeerData(p, sender, false); break;
        case TypeRelay: if (fromServer) onRelay(p); break;
        case TypeResolveOk: if (fromServer) onResolveOk(p); break;
        case TypeDatagram: handlePeerDatagram(p, sender, false); break;
        case TypeDirectoryOk: if (fromServer) onDirectoryOk(p); break;
        case TypePeerKeys: if (fromServer) onPeerKeys(p); break;
        default: break;
    }
}

void Engine::Impl::timers(SteadyTime now) {
    if (configChanged) {
        nextRegisterAt = now;
        configChanged = false;
        registered = false;
        registerCount = 0;
        state = "registering";
        log("network config changed, re-registering (version " + std::to_string(configVer) +
            ")");
    }
    if (needsRegister(now) && now >= nextRegisterAt) registerCycle(now);
    if (registered && now >= nextHeartbeatAt) {
        sendHeartbeat();
        nextHeartbeatAt = now + hbInterval * kMillisecond;
    }
    if (now >= nextPunchTickAt) {
        nextPunchTickAt = now + kSecond;
        for (auto& entry : peers) punchPeer(*entry.second, now, relayEnabled);
    }
    schedulePeerPinsSave(now);
    reportSuppressedLogs(now);
}

bool Engine::Impl::needsRegister(SteadyTime now) {
    if (!registered) return true;
    if (lastAck == 0) return true;
    if (now - lastAck > 3 * hbInterval * kMillisecond) {
        registered = false;
        registerCount = 0;
        log("no answer from coordinator, re-registering");
        return true;
    }
    return false;
}

bool Engine::Impl::isServer(const Endpoint& ep) const {
    return ep.Fam == FamIPv4 && srv.Fam == FamIPv4 && ep.Port == srv.Port &&
           ep.ipv4() == srv.ipv4();
}

bool Engine::Impl::inOverlayIp(std::uint32_t hostOrder) const {
    const std::uint64_t word = ov.load();
    if (word == 0) return false;
    const auto base = static_cast<std::uint32_t>(word >> 32);
    const auto mask = static_cast<std::uint32_t>(word);
    return ((hostOrder ^ base) & mask) == 0;
}

bool Engine::Impl::inOverlay(const Endpoint& ep) const {
    if (ep.Fam != FamIPv4) return false;
    const std::uint32_t hostOrder = (std::uint32_t(ep.IP[0]) << 24) |
                                    (std::uint32_t(ep.IP[1]) << 16) |
                                    (std::uint32_t(ep.IP[2]) << 8) | std::uint32_t(ep.IP[3]);
    return inOverlayIp(hostOrder);
}

void Engine::Impl::sendTo(const Endpoint& to, const Bytes& packet) {
    if (!sock.isOpen() || !to.isValid() || to.Fam != FamIPv4 || packet.empty()) return;
    // Never let overlay traffic loop back into the overlay through the underlay.
    if (inOverlay(to) && !isServer(to)) return;
    if (collectSends) {
        collectSend(to, packet);
        return;
    }
    sock.sendTo(to, packet.data(), packet.size());
}

bool Engine::Impl::sendToCoordinator(std::uint8_t type, const Bytes& payload) {
    if (!c2s.keyed()) return false;
    Header h = newHeader(type, cfg.NetworkID, deviceID, 0);
    Bytes sealed = c2s.encrypt(h, payload.data(), payload.size());
    if (sealed.empty()) return false;
    sendTo(srv, buildPacket(h, sealed));
    return true;
}

bool Engine::Impl::openFromCoordinator(const Packet& p, Bytes& plain, bool* replay) {
    if (replay) *replay = false;
    if (!s2c.keyed()) return false;
    return s2c.decrypt(p.Header, p.Payload.data(), p.Payload.size(), plain, replay);
}

}  // namespace orvix
