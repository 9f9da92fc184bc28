// Heartbeats: notes what the client reports and acknowledges with the
// network settings and either the whole peer list or the peers generation.
#include "overlay/protocol/ids.h"
#include "tests/peers/coordinator/coordinator_impl.h"

namespace orvix::test {
namespace {

bool sameEndpoint(const Endpoint& a, const Endpoint& b) {
    return a.Fam == b.Fam && a.IP == b.IP && a.Port == b.Port;
}

}  // namespace

void TestCoordinator::Impl::onHeartbeat(const Packet& p, const Endpoint& from) {
    Heartbeat hb;
    ClientState* c = openMessage(p, hb);
    if (!c) return;
    ++counts.heartbeats;
    ++c->info.heartbeats;
    bool moved = !sameEndpoint(c->info.endpoint, from);
    c->info.endpoint = from;
    c->localEndpoints = hb.LocalIPs;
    c->info.lastHeartbeat = std::move(hb);
    sendHeartbeatAck(*c, moved);
}

bool TestCoordinator::Impl::sendHeartbeatAck(ClientState& c, bool endpointChanged) {
    HeartbeatAck ack;
    ack.ServerTime = static_cast<std::uint64_t>(unixSeconds());
    ack.AssignedIPs = c.info.ips;
    ack.MTU = settings.mtu;
    ack.HeartbeatInterval = settings.heartbeatIntervalSec;
    ack.RelayEnabled = settings.relayEnabled ? 1 : 0;
    ack.ConfigVersion = settings.configVersion;
    ack.PublicEndpoint = c.info.endpoint;
    ack.EndpointChanged = endpointChanged ? 1 : 0;
    if (ackPeers == AckPeers::FullList) {
        ack.Peers = peersFor(c.info.mac);
    } else {
        ack.HaveGeneration = true;
        ack.PeersGeneration = peersGeneration;
    }
    ack.Status = heartbeatStatus;
    ack.CIDR = settings.cidr;
    ack.DNS = settings.dns;
    Bytes packet = sealToClient(c, TypeHeartbeatAck, ack.marshal());
    if (packet.empty()) return false;
    send(c.info.endpoint, packet);
    ++counts.heartbeatAcks;
    // The replayed copy carries a Seq the client has already accepted.
    if (replayAcks && !c.lastAck.empty()) {
        send(c.info.endpoint, c.lastAck);
        ++counts.heartbeatAcks;
    }
    c.lastAck = std::move(packet);
    return true;
}

}  // namespace orvix::test
