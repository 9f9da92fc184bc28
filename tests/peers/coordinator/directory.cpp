// The network's lists: the directory of devices, the peer list each client
// sees, resolve answers and the peer-key push.
#include <algorithm>

#include "overlay/protocol/ids.h"
#include "overlay/protocol/wire.h"
#include "tests/peers/coordinator/coordinator_impl.h"

namespace orvix::test {

// Builds the list one client may see: the other clients that are online, in the order they first
// registered, then the extra peers a test added. Extra peers are copied as they stand, with no
// online check, but the asker's own MAC is left out of both parts.
std::vector<PeerInfo> TestCoordinator::Impl::peersFor(std::uint64_t mac) const {
    std::vector<PeerInfo> out;
    for (const auto& c : clients) {
        if (c->info.mac == mac || !c->info.online) continue;
        PeerInfo p;
        p.MAC = c->info.mac;
        p.IPs = c->info.ips;
        // The address the client was last heard from goes in first, so that local endpoints, which
        // stop at maxEndpoints, can never crowd it out.
        p.Eps.push_back(c->info.endpoint);
        for (const Endpoint& ep : c->localEndpoints)
            if (p.Eps.size() < maxEndpoints) p.Eps.push_back(ep);
        p.Flags = PeerFlagOnline | (settings.relayEnabled ? PeerFlagRelay : 0);
        p.Name = c->info.hostname;
        p.OS = c->info.os;
        out.push_back(std::move(p));
    }
    for (const PeerInfo& p : extraPeers)
        if (p.MAC != mac) out.push_back(p);
    return out;
}

// Unlike peersFor, this keeps offline clients and marks them with Online 0, and it includes the
// asker. Extra devices are appended without a look at the clients, so a MAC found in both is
// listed twice.
std::vector<DeviceInfo> TestCoordinator::Impl::directory() const {
    std::vector<DeviceInfo> out;
    for (const auto& c : clients) {
        DeviceInfo d;
        d.MAC = c->info.mac;
        d.Name = c->info.hostname;
        d.Platform = c->info.platform;
        d.Serial = c->info.serial;
        d.Online = c->info.online ? 1 : 0;
        d.LastSeen = static_cast<std::uint64_t>(c->lastSeen);
        d.BusyMAC = 0;
        out.push_back(std::move(d));
    }
    out.insert(out.end(), extraDevices.begin(), extraDevices.end());
    return out;
}

void TestCoordinator::Impl::onDirectory(const Packet& p, const Endpoint& from) {
    Directory req;
    ClientState* c = openMessage(p, req);
    if (!c) return;
    ++counts.directories;
    DirectoryOk reply;
    reply.Status = directoryStatus;
    // A test that sets another status gets a reply with that status and no devices.
    if (directoryStatus == StatusOK) reply.Devices = directory();
    send(from, sealToClient(*c, TypeDirectoryOk, reply.marshal()));
}

void TestCoordinator::Impl::onResolve(const Packet& p, const Endpoint& from) {
    Resolve req;
    ClientState* c = openMessage(p, req);
    if (!c) return;
    ++counts.resolves;
    resolvesSeen.push_back(req);
    ResolveOk reply;
    reply.Status = StatusOK;
    reply.Mode = req.Mode;
    reply.IP = req.IP;
    reply.MAC = req.MAC;
    reply.Generation = peersGeneration;
    // The list is built for the asker, so resolving one's own address or MAC finds nobody.
    std::vector<PeerInfo> peers = peersFor(c->info.mac);
    if (req.Mode != ResolveByIP && req.Mode != ResolveByMAC && req.Mode != ResolveAll) {
        reply.Status = StatusProtocolError;
    } else if (req.Mode == ResolveAll) {
        reply.Peers = std::move(peers);
    } else {
        // An address or id that nobody owns is answered with an empty
        // list, which the client takes as "no owner".
        for (PeerInfo& peer : peers) {
            bool match = req.Mode == ResolveByIP
                             ? std::find(peer.IPs.begin(), peer.IPs.end(), req.IP) != peer.IPs.end()
                             : peer.MAC == req.MAC;
            if (match) reply.Peers.push_back(std::move(peer));
        }
    }
    send(from, sealToClient(*c, TypeResolveOk, reply.marshal()));
}

// Uses the client's last known endpoint and current session. False means no such client, no
// session, or a message that could not be sealed; true does not prove delivery, since send drops
// packets while silent. The caller holds mu.
bool TestCoordinator::Impl::pushPeerKeys(std::uint64_t to, const std::vector<PeerKey>& list) {
    ClientState* c = findClient(to);
    if (!c || !c->haveSession) return false;
    PeerKeysMsg msg;
    msg.Generation = peersGeneration;
    msg.Peers = list;
    Bytes packet = sealToClient(*c, TypePeerKeys, msg.marshal());
    if (packet.empty()) return false;
    send(c->info.endpoint, packet);
    return true;
}

}  // namespace orvix::test
