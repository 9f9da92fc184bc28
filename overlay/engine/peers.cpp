// The peer table: records from the coordinator's peer lists and resolve
// answers, the coordinator's peer-key list, the want window and the choice
// of a peer's direct endpoint.
#include <algorithm>
#include <unordered_set>

#include "overlay/engine/engine_impl.h"
#include "overlay/protocol/ids.h"

namespace orvix {

namespace {

// A private source adopted this recently outranks a public one.
constexpr SteadyTime kPrivatePreference = 10 * kSecond;
// Records that punches alone may bring in: far more than a network of
// stations and boards has, few enough that a flood of invented ids stays
// cheap to keep and to scan.
constexpr std::size_t kMaxPeers = 1024;

SteadyTime lastActivity(const Engine::Impl::Peer& p) {
    return std::max({p.lastRecv, p.lastSendData, p.lastRecvData, p.wantUntil});
}

}  // namespace

bool isPrivateEndpoint(const Endpoint& ep) {
    if (ep.Fam != FamIPv4) return false;
    const std::uint8_t a = ep.IP[0], b = ep.IP[1];
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

Engine::Impl::Peer* Engine::Impl::peer(std::uint64_t id) {
    auto it = peers.find(id);
    return it == peers.end() ? nullptr : it->second.get();
}

Engine::Impl::Peer* Engine::Impl::peerOrCreate(std::uint64_t id) {
    if (id == 0 || id == deviceID) return nullptr;
    auto& slot = peers[id];
    if (!slot) {
        slot = std::make_unique<Peer>();
        slot->MAC = id;
    }
    return slot.get();
}

Engine::Impl::Peer* Engine::Impl::peerFromPunch(std::uint64_t id) {
    if (Peer* known = peer(id)) return known;
    if (id == 0 || id == deviceID) return nullptr;
    if (peers.size() >= kMaxPeers) {
        // The record to give up: none that a list names or that holds
        // packets of the program's for the peer; unpinned before pinned,
        // then the one heard from (or wanted) longest ago.
        auto victim = peers.end();
        bool victimPinned = true;
        for (auto it = peers.begin(); it != peers.end(); ++it) {
            const Peer& p = *it->second;
            if (p.listed || !p.pending.empty()) continue;
            // A pin that a punch alone made goes with its record.
            const bool pinned = peerPins.count(p.MAC) != 0 && unconfirmedPins.count(p.MAC) == 0;
            if (victim == peers.end() || (victimPinned && !pinned) ||
                (pinned == victimPinned && lastActivity(p) < lastActivity(*victim->second))) {
                victim = it;
                victimPinned = pinned;
            }
        }
        if (victim == peers.end()) {
            logLimited("peer table full, punch from " + formatMac(id) + " dropped",
                       "peer table full, punch dropped");
            return nullptr;
        }
        dropUnconfirmedPin(victim->first);
        peers.erase(victim);
    }
    return peerOrCreate(id);
}

void Engine::Impl::upsertPeer(const PeerInfo& info) {
    if (info.MAC == deviceID) return;
    Peer* p = peerOrCreate(info.MAC);
    if (!p) return;
    p->listed = true;
    unconfirmedPins.erase(info.MAC);
    p->Name = info.Name;
    p->OS = info.OS;
    p->IPs = info.IPs;
    p->Endpoints.clear();
    for (const Endpoint& ep : info.Eps)
        if (!inOverlay(ep)) p->Endpoints.push_back(ep);
}

void Engine::Impl::applyPeers(const std::vector<PeerInfo>& list) {
    std::unordered_set<std::uint64_t> listed;
    for (const PeerInfo& info : list) {
        upsertPeer(info);
        listed.insert(info.MAC);
    }
    for (auto it = peers.begin(); it != peers.end();) {
        if (listed.count(it->first)) {
            ++it;
            continue;
        }
        if (it->second->established) log("peer left the network: " + formatMac(it->first));
        dropUnconfirmedPin(it->first);
        it = peers.erase(it);
    }
    rebuildIPIndex();
}

void Engine::Impl::applyResolved(const std::vector<PeerInfo>& list) {
    for (const PeerInfo& info : list) upsertPeer(info);
    rebuildIPIndex();
}

void Engine::Impl::onResolveOk(const Packet& pkt) {
    Bytes plain;
    if (!openFromCoordinator(pkt, plain, nullptr)) return;
    ResolveOk ok;
    if (!ResolveOk::parse(plain.data(), plain.size(), ok) || ok.Status != StatusOK) return;
    if (ok.Mode == ResolveAll) {
        applyPeers(ok.Peers);
        peersGen = ok.Generation;
    } else {
        applyResolved(ok.Peers);
    }
    releaseWaiters(ok.Mode, ok.IP);
}

void Engine::Impl::onPeerKeys(const Packet& pkt) {
    Bytes plain;
    if (!openFromCoordinator(pkt, plain, nullptr)) return;
    PeerKeysMsg msg;
    if (!PeerKeysMsg::parse(plain.data(), plain.size(), msg)) return;
    for (const PeerKey& entry : msg.Peers) {
        if (entry.MAC == deviceID) continue;
        std::array<std::uint8_t, 32> pinned{};
        if (!peerPinGet(entry.MAC, pinned) || pinned != entry.StaticPub)
            log("peers.known: ключ пира обновлён через координатор: " + formatMac(entry.MAC));
        peerPinSet(entry.MAC, entry.StaticPub);
        unconfirmedPins.erase(entry.MAC);
        if (Peer* p = peer(entry.MAC)) {
            p->peerStaticPub = entry.StaticPub;
            p->peerStaticSet = true;
        }
    }
}

void Engine::Impl::notePeerWants(std::uint64_t id) {
    Peer* p = peerOrCreate(id);
    if (!p) return;
    p->wantUntil = std::max(p->wantUntil, steadyNow() + kPeerWantWindow);
}

void Engine::Impl::notePeerEndpoint(Peer& p, const Endpoint& source, SteadyTime now) {
    if (options.console) {
        p.endpoint = source;
        return;
    }
    if (isPrivateEndpoint(source)) {
        p.privateAdoptedAt = now;
        p.endpoint = source;
        return;
    }
    if (p.privateAdoptedAt != 0 && now - p.privateAdoptedAt <= kPrivatePreference) return;
    p.endpoint = source;
}

}  // namespace orvix
