// The places where the peer table, hole punching, the peer data path, the
// relay and tunnel mode join the engine. Until their own units take them
// over, peer traffic is dropped, peer lists and routes are not kept, and an
// engine without a datagram handler (tunnel mode) does not start its thread.
#include "overlay/engine/engine_impl.h"

namespace orvix {

Engine::Impl::Peer* Engine::Impl::peer(std::uint64_t id) {
    auto it = peers.find(id);
    return it == peers.end() ? nullptr : it->second.get();
}

void Engine::Impl::applyPeers(const std::vector<PeerInfo>&) {}
void Engine::Impl::applyRoutes(const std::vector<ManagedRoute>&) {}
void Engine::Impl::releaseWaiters(std::uint8_t, std::uint32_t) {}
void Engine::Impl::releaseAllWaiters() {}
void Engine::Impl::configureTUN() {}
void Engine::Impl::punchPeer(Peer&, SteadyTime, bool) {}
void Engine::Impl::handlePunchInit(const Packet&, const Endpoint&, bool) {}
void Engine::Impl::handlePunchResp(const Packet&, const Endpoint&, bool) {}
void Engine::Impl::handlePeerData(const Packet&, const Endpoint&, bool) {}
void Engine::Impl::handlePeerDatagram(const Packet&, const Endpoint&, bool) {}
void Engine::Impl::onRelay(const Packet&) {}
void Engine::Impl::onResolveOk(const Packet&) {}
void Engine::Impl::onPeerKeys(const Packet&) {}

bool Engine::Impl::sendDatagram(std::uint64_t, const std::uint8_t*, std::size_t) {
    return false;
}

bool Engine::Impl::tunnelOpen(std::string& error) {
    error = "tunnel mode is not available: install a datagram handler";
    return false;
}
void Engine::Impl::tunnelServerResolved() {}
void Engine::Impl::tunnelPass() {}
void Engine::Impl::tunnelAfterPass() {}
void Engine::Impl::tunnelClose() {}

}  // namespace orvix
