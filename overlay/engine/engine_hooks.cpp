// The places where the peer table, hole punching, the peer data path and the
// relay join the engine. Until their own units take them over, peer traffic
// is dropped and peer lists are not kept.
#include "overlay/engine/engine_impl.h"

namespace orvix {

Engine::Impl::Peer* Engine::Impl::peer(std::uint64_t id) {
    auto it = peers.find(id);
    return it == peers.end() ? nullptr : it->second.get();
}

void Engine::Impl::applyPeers(const std::vector<PeerInfo>&) {}
void Engine::Impl::punchPeer(Peer&, SteadyTime, bool) {}
void Engine::Impl::handlePunchInit(const Packet&, const Endpoint&, bool) {}
void Engine::Impl::handlePunchResp(const Packet&, const Endpoint&, bool) {}
void Engine::Impl::handlePeerDatagram(const Packet&, const Endpoint&, bool) {}
void Engine::Impl::onRelay(const Packet&) {}
void Engine::Impl::onResolveOk(const Packet&) {}
void Engine::Impl::onPeerKeys(const Packet&) {}

bool Engine::Impl::sendDatagram(std::uint64_t, const std::uint8_t*, std::size_t) {
    return false;
}
void Engine::Impl::sendSessionToPeer(std::uint8_t, std::uint64_t, const Bytes&) {}
bool Engine::Impl::recvPeerPayload(const Packet&, const Endpoint&, bool, Bytes&) {
    return false;
}

}  // namespace orvix
