// Receive dispatch: which packet types the coordinator answers, the
// coordinator session of each client on both directions, and Bye.
#include "overlay/protocol/ids.h"
#include "tests/peers/coordinator/coordinator_impl.h"

namespace orvix::test {

void TestCoordinator::Impl::handleDatagram(const Bytes& datagram, const Endpoint& from) {
    Packet p;
    if (!parsePacket(datagram.data(), datagram.size(), p) || p.Header.NetworkID != networkId) {
        ++counts.dropped;
        return;
    }
    if (p.Header.Type == TypeBye) ++counts.byePackets;
    // A silent coordinator still notes registration requests, so that a
    // test can watch the client keep asking, but answers and changes nothing.
    if (silent && p.Header.Type != TypeRegister) return;
    switch (p.Header.Type) {
    case TypeRegister: onRegister(p, from); break;
    case TypeHeartbeat: onHeartbeat(p, from); break;
    case TypeDirectory: onDirectory(p, from); break;
    case TypeResolve: onResolve(p, from); break;
    case TypeBye: onBye(p); break;
    case TypeRelayReq: onRelayReq(p, from); break;
    case TypeDiscover: onDiscover(p, from); break;
    default: ++counts.dropped; break;
    }
}

ClientState* TestCoordinator::Impl::openFromClient(const Packet& p, Bytes& plain) {
    ClientState* c = findClient(p.Header.SrcID);
    if (!c || !c->haveSession ||
        !c->fromClient.decrypt(p.Header, p.Payload.data(), p.Payload.size(), plain, nullptr)) {
        ++counts.dropped;
        return nullptr;
    }
    c->lastSeen = unixSeconds();
    return c;
}

Bytes TestCoordinator::Impl::sealToClient(ClientState& c, std::uint8_t type, const Bytes& payload) {
    // Every reply has a body; an empty one is a marshal that refused.
    if (!c.haveSession || payload.empty()) return {};
    Header h = newHeader(type, networkId, 0, c.info.mac);
    Bytes sealed = c.toClient.encrypt(h, payload.data(), payload.size());
    if (sealed.empty()) return {};
    return buildPacket(h, sealed);
}

void TestCoordinator::Impl::send(const Endpoint& to, const Bytes& packet) {
    if (silent) return;
    sock.sendTo(to, packet);
}

void TestCoordinator::Impl::onBye(const Packet& p) {
    Bytes plain;
    ClientState* c = openFromClient(p, plain);
    if (!c) return;
    ++counts.byes;
    if (c->info.online) {
        c->info.online = false;
        ++peersGeneration;
    }
}


}  // namespace orvix::test
