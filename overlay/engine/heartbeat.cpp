// The heartbeat that keeps the coordinator session alive, and its answer.
#include "overlay/engine/engine_impl.h"
#include "overlay/protocol/ids.h"

namespace orvix {

namespace {

constexpr SteadyTime kDirectPathFresh = 15 * kSecond;
constexpr SteadyTime kResolveAllPace = 3 * kSecond;
constexpr std::uint8_t kResolveAll = 2;

}  // namespace

void Engine::Impl::sendHeartbeat() {
    if (!c2s.keyed()) return;
    const SteadyTime now = steadyNow();
    Heartbeat hb;
    hb.ClientTime = static_cast<std::uint64_t>(unixSeconds());
    hb.LocalIPs = localEndpoints();
    hb.Status = 0;
    hb.BytesIn = bytesIn;
    hb.BytesOut = bytesOut;
    hb.PacketsIn = pktsIn;
    hb.PacketsOut = pktsOut;
    for (const auto& entry : peers) {
        const Peer& peer = *entry.second;
        if (!peer.established) continue;
        PeerPath path;
        path.MAC = peer.MAC;
        const bool direct = peer.lastDirectRecv != 0 && now - peer.lastDirectRecv < kDirectPathFresh;
        path.Path = direct ? 1 : 2;
        hb.Paths.push_back(path);
    }
    hb.BusyMAC = 0;
    const Bytes body = hb.marshal();
    if (!body.empty()) sendToCoordinator(TypeHeartbeat, body);
}

void Engine::Impl::markAck(std::uint8_t intervalSeconds) {
    registered = true;
    lastAck = steadyNow();
    if (intervalSeconds != 0) hbInterval = std::int64_t(intervalSeconds) * 1000;
}

void Engine::Impl::onHeartbeatAck(const Packet& p) {
    if (!s2c.keyed()) return;
    Bytes plain;
    bool replay = false;
    if (!openFromCoordinator(p, plain, &replay)) {
        if (replay) return;
        // Anyone can send an unsealed datagram from the coordinator's address,
        // so a failed answer abandons the session only while the session has
        // stopped answering (the last heartbeat went unanswered); a working
        // session ignores it.
        const SteadyTime now = steadyNow();
        if (lastAck != 0 && now - lastAck < hbInterval * kMillisecond * 3 / 2) {
            if (ignoredAckFailures < 5) {
                ++ignoredAckFailures;
                log("heartbeat-ack: decrypt failed while the session answers, ignored");
            }
            return;
        }
        // Already registering anew: more of them must neither restart the
        // series nor fill the log.
        if (!registered) return;
        logLimited("heartbeat-ack: decrypt failed (session mismatch), re-registering");
        registered = false;
        registerCount = 0;
        nextRegisterAt = steadyNow();
        state = "registering";
        return;
    }
    HeartbeatAck ack;
    if (!HeartbeatAck::parse(plain.data(), plain.size(), ack)) return;
    if (ack.Status != 0) {
        log("coordinator rejected session (status " + std::to_string(ack.Status) + ")");
        registered = false;
        registerCount = 0;
        state = "registering";
        return;
    }
    applyNetConfig(ack.AssignedIPs, ack.CIDR, ack.DNS, ack.MTU, ack.PublicEndpoint,
                   ack.RelayEnabled, ack.ConfigVersion);
    markAck(ack.HeartbeatInterval);
    if (!ack.HaveGeneration)
        applyPeers(ack.Peers);
    else if (ack.PeersGeneration != peersGen)
        noteGeneration(ack.PeersGeneration);
    if (state == "error") state = "connected";
}

void Engine::Impl::noteGeneration(std::uint64_t) {
    // The new generation is taken only from the answer to this request.
    const SteadyTime now = steadyNow();
    if (resolveAllAt != 0 && now - resolveAllAt < kResolveAllPace) return;
    resolveAllAt = now;
    sendResolve(kResolveAll, 0, 0);
}

}  // namespace orvix
