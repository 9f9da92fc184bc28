// Relay: a client that cannot reach a peer directly wraps the finished peer
// packet in a TypeRelayReq; the coordinator opens it under the sender's
// session and hands the inner packet to the addressee inside a TypeRelay
// sealed under the addressee's session.
#include "tests/peers/coordinator/coordinator_impl.h"

namespace orvix::test {

namespace {

bool relayableType(std::uint8_t type) {
    return type == TypePunchInit || type == TypePunchResp || type == TypeData ||
           type == TypeDatagram;
}

// The checks of parsePacket on the inner packet, without copying its
// payload out: the relay hands the bytes on as they came.
bool innerHeader(const Bytes& inner, Header& h) {
    if (!parseHeader(inner.data(), inner.size(), h)) return false;
    if (inner.size() - HeaderSize < h.PayloadLen) return false;
    return !isHmacType(h.Type) || h.PayloadLen >= TagSize;
}

}  // namespace

void TestCoordinator::Impl::onRelayReq(const Packet& p, const Endpoint&) {
    Bytes inner;
    ClientState* from = openFromClient(p, inner);
    if (!from) return;
    Header innerHead;
    ClientState* to = findClient(p.Header.DstID);
    // Only what a peer can take is carried, and only between online members
    // of this network while the relay is on.
    if (!settings.relayEnabled || !relayEnabled || !to || to == from || !to->info.online ||
        !innerHeader(inner, innerHead) || !relayableType(innerHead.Type) ||
        innerHead.NetworkID != networkId || innerHead.SrcID != from->info.mac) {
        ++counts.relayDropped;
        return;
    }
    Bytes packet = sealToClient(*to, TypeRelay, inner);
    if (packet.empty()) {
        ++counts.relayDropped;
        return;
    }
    ++counts.relayed;
    send(to->info.endpoint, packet);
}

}  // namespace orvix::test
