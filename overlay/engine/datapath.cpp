// The peer data path: sealing payloads for a peer and sending them direct,
// through the coordinator's relay or to every candidate; the pending queue
// while no session exists; opening what peers send, the relay's wrapper and
// the hand-over of datagrams to the program's handler.
#include <algorithm>
#include <atomic>
#include <utility>

#include "overlay/engine/engine_impl.h"
#include "overlay/protocol/ids.h"

namespace orvix {

namespace {

constexpr SteadyTime kPendingTTL = 3 * kSecond;
constexpr std::size_t kPendingMaxPkts = 64;
constexpr std::uint64_t kPendingMaxBytes = 262144;
constexpr int kDropsLogged = 5;
constexpr int kConsoleDecryptLogged = 10;

// Receive drops logged by every engine of the process, by kind.
std::atomic<int> relayNoSession{0};
std::atomic<int> relayDecrypt{0};
std::atomic<int> relayParse{0};
std::atomic<int> relayUnknown{0};
std::atomic<int> payloadNoSession{0};
std::atomic<int> payloadDecrypt{0};
std::atomic<int> consoleDecrypt{0};

}  // namespace

bool Engine::Impl::sendDatagram(std::uint64_t id, const std::uint8_t* data, std::size_t length) {
    std::lock_guard<std::recursive_mutex> lock(mu);
    if (id == 0 || id == deviceID) return false;
    if (!data) length = 0;
    if (!peerOrCreate(id)) return false;
    sendSessionToPeer(TypeDatagram, id, data, length);
    return true;
}

void Engine::Impl::sendToPeer(std::uint64_t id, const Bytes& payload) {
    sendSessionToPeer(TypeData, id, payload);
}

void Engine::Impl::sendSessionToPeer(std::uint8_t type, std::uint64_t id, const Bytes& payload) {
    sendSessionToPeer(type, id, payload.data(), payload.size());
}

void Engine::Impl::sendSessionToPeer(std::uint8_t type, std::uint64_t id,
                                     const std::uint8_t* data, std::size_t length) {
    Peer* p = peer(id);
    if (!p) return;
    const SteadyTime now = steadyNow();
    if (!p->established || !p->sendSess.keyed()) {
        p->wantUntil = std::max(p->wantUntil, now + kPeerWantWindow);
        pushPending(*p, type, data, length, now);
        return;
    }
    Header h = newHeader(type, cfg.NetworkID, deviceID, id);
    const Bytes sealed = p->sendSess.encrypt(h, data, length);
    if (sealed.empty()) return;
    p->bytesSent += length;
    p->pktsSent += 1;
    p->lastSendData = now;
    const Bytes packet = buildPacket(h, sealed);
    if (p->directAlive(now) && p->endpoint.isValid()) {
        p->path = PathP2P;
        sendTo(p->endpoint, packet);
        return;
    }
    p->relayPkts += 1;
    p->path = PathRelay;
    if (relayEnabled) {
        sendRelay(id, packet);
    } else {
        for (const Endpoint& ep : p->Endpoints) sendTo(ep, packet);
    }
}

void Engine::Impl::pushPending(Peer& p, std::uint8_t type, const std::uint8_t* data,
                               std::size_t length, SteadyTime now) {
    auto& q = p.pending;
    std::size_t drop = 0;
    while (drop < q.size() && now - q[drop].at > kPendingTTL) p.pendingBytes -= q[drop++].data.size();
    while (drop < q.size() && (q.size() - drop >= kPendingMaxPkts ||
                               p.pendingBytes + length > kPendingMaxBytes))
        p.pendingBytes -= q[drop++].data.size();
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(drop));
    if (length > kPendingMaxBytes) return;
    q.push_back(PendingPkt{type, length ? Bytes(data, data + length) : Bytes(), now});
    p.pendingBytes += length;
}

void Engine::Impl::flushPending(std::uint64_t id) {
    Peer* p = peer(id);
    if (!p) return;
    std::vector<PendingPkt> queued;
    queued.swap(p->pending);
    p->pendingBytes = 0;
    const SteadyTime now = steadyNow();
    for (const PendingPkt& entry : queued)
        if (now - entry.at <= kPendingTTL) sendSessionToPeer(entry.typ, id, entry.data);
}

void Engine::Impl::sendRelay(std::uint64_t id, const Bytes& packet) {
    if (!c2s.keyed() || packet.empty()) return;
    Header h = newHeader(TypeRelayReq, cfg.NetworkID, deviceID, id);
    const Bytes sealed = c2s.encrypt(h, packet.data(), packet.size());
    if (sealed.empty()) return;
    sendTo(srv, buildPacket(h, sealed));
}

void Engine::Impl::onRelay(const Packet& pkt) {
    // The console client never reports relay drops.
    const bool quiet = options.console;
    if (!s2c.keyed()) {
        if (!quiet && firstTimes(relayNoSession, kDropsLogged))
            log("relay: no server session (s2c), packet dropped");
        return;
    }
    Bytes plain;
    if (!openFromCoordinator(pkt, plain, nullptr)) {
        if (!quiet && firstTimes(relayDecrypt, kDropsLogged)) log("relay: decrypt failed, packet dropped");
        return;
    }
    Packet inner;
    if (!parsePacket(plain.data(), plain.size(), inner)) {
        if (!quiet && firstTimes(relayParse, kDropsLogged)) log("relay: inner parse failed, packet dropped");
        return;
    }
    const Endpoint none;
    switch (inner.Header.Type) {
        case TypePunchInit: handlePunchInit(inner, none, true); break;
        case TypePunchResp: handlePunchResp(inner, none, true); break;
        case TypeData: handlePeerData(inner, none, true); break;
        case TypeDatagram: handlePeerDatagram(inner, none, true); break;
        default:
            if (!quiet && firstTimes(relayUnknown, kDropsLogged))
                log("relay: unknown inner type " + std::to_string(inner.Header.Type) + " from " +
                    formatMac(inner.Header.SrcID));
            break;
    }
}

bool Engine::Impl::recvPeerPayload(const Packet& pkt, const Endpoint& from, bool viaRelay,
                                   Bytes& plain) {
    const std::uint64_t src = pkt.Header.SrcID;
    if (src == 0 || src == deviceID) return false;
    // Looked up, never created: nothing that has not opened may grow the table.
    Peer* p = peer(src);
    if (!p || !p->recvSess.keyed()) {
        if (!options.console && firstTimes(payloadNoSession, kDropsLogged))
            log("peer payload: no recvSess from " + formatMac(src));
        return false;
    }
    if (!p->recvSess.decrypt(pkt.Header, pkt.Payload.data(), pkt.Payload.size(), plain)) {
        if (options.console) {
            if (firstTimes(consoleDecrypt, kConsoleDecryptLogged))
                log("peer data: decrypt failed (session keys diverged?)");
        } else if (firstTimes(payloadDecrypt, kDropsLogged)) {
            log("peer payload: decrypt failed from " + formatMac(src));
        }
        return false;
    }
    const SteadyTime now = steadyNow();
    p->pktsRecv += 1;
    p->lastRecv = now;
    p->lastRecvData = now;
    p->bytesRecv += plain.size();
    if (viaRelay) {
        p->relayPkts += 1;
        if (!p->directAlive(now)) p->path = PathRelay;
    } else if (!inOverlay(from)) {
        p->lastDirectRecv = now;
        notePeerEndpoint(*p, from, now);
        p->path = PathP2P;
    }
    return true;
}

void Engine::Impl::handlePeerDatagram(const Packet& pkt, const Endpoint& from, bool viaRelay) {
    Bytes plain;
    if (!recvPeerPayload(pkt, from, viaRelay, plain)) return;
    pktsIn += 1;
    bytesIn += plain.size();
    DatagramHandler handler;
    {
        std::lock_guard<std::mutex> lock(dgramMu);
        handler = onDatagram;
    }
    if (!handler) return;
    // Runs after the pass has released the engine lock, so the handler may send.
    pendingCalls.push_back([handler = std::move(handler), sender = pkt.Header.SrcID,
                            data = std::move(plain)]() { handler(sender, data.data(), data.size()); });
}

}  // namespace orvix
