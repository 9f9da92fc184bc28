// Tunnel mode's packet path: IPv4 packets read from the adapter go to the
// peer that owns their destination, or to a managed route's next hop, or
// wait for a resolve; IP packets from peers are written to the adapter.
#include "overlay/engine/engine_impl.h"

namespace orvix {

namespace {

constexpr std::size_t kMinIpv4Header = 20;
// A pass takes at most this many packets from the adapter, so a flood
// cannot hold the engine lock for good or starve the timers; the adapter's
// event stays raised and the next pass starts at once.
constexpr int kMaxTunPacketsPerPass = 1024;

std::uint32_t readU32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
           (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// A well-formed IPv4 header leads the packet: version 4 and a header
// length of at least 20 bytes that the packet holds.
bool wellFormedIpv4(const Bytes& p) {
    if (p.size() < kMinIpv4Header) return false;
    if ((p[0] >> 4) != 4) return false;
    const std::size_t headerLength = std::size_t(p[0] & 0x0f) * 4;
    return headerLength >= kMinIpv4Header && headerLength <= p.size();
}

std::uint32_t sourceOf(const Bytes& p) { return readU32(p.data() + 12); }
std::uint32_t destinationOf(const Bytes& p) { return readU32(p.data() + 16); }

constexpr std::uint8_t kProtocolUdp = 17;

// A UDP packet sent from the engine's own port: the engine's own traffic,
// routed into its own adapter by a managed route that covers a peer or the
// coordinator. Carrying it would wrap it again and again. Only a first
// fragment carries the UDP header.
bool fromOwnSocket(const Bytes& p, std::uint16_t ownPort) {
    const std::size_t headerLength = std::size_t(p[0] & 0x0f) * 4;
    const bool firstFragment = ((p[6] & 0x1f) | p[7]) == 0;
    if (ownPort == 0 || p[9] != kProtocolUdp || !firstFragment || p.size() < headerLength + 2)
        return false;
    return ((std::uint16_t(p[headerLength]) << 8) | p[headerLength + 1]) == ownPort;
}

}  // namespace

void Engine::Impl::drainTun() {
    // What the adapter hands over in one pass is sealed packet by packet
    // and leaves in batch sends: one system call per packet was half the
    // sender's time.
    sendTogether([this] { carryTunPackets(); });
}

void Engine::Impl::carryTunPackets() {
    const std::uint32_t own = assignedIPs.empty() ? 0 : assignedIPs.front();
    auto carry = [this](std::uint64_t owner, const Bytes& p) {
        bytesOut += p.size();
        pktsOut += 1;
        sendSessionToPeer(TypeData, owner, p);
    };
    for (int n = 0; n < kMaxTunPacketsPerPass && tun.readPacket(tunBuf); ++n) {
        const Bytes& p = tunBuf;
        if (!wellFormedIpv4(p)) continue;
        const std::uint32_t destination = destinationOf(p);
        if (destination == 0 || destination == own) continue;
        if (fromOwnSocket(p, tunOwnPort)) continue;

        // The owner of the destination comes before any route, so a route
        // never diverts traffic for an address that a peer owns.
        if (auto owner = ipIndex.find(destination); owner != ipIndex.end()) {
            carry(owner->second, p);
        } else if (const std::uint32_t hop = routeNextHop(destination); hop != 0) {
            if (auto hopOwner = ipIndex.find(hop); hopOwner != ipIndex.end())
                carry(hopOwner->second, p);
            else
                resolveLookup(hop, p);
        } else if (inOverlayIp(destination)) {
            resolveLookup(destination, p);
        }
    }
}

// A peer speaks for its own addresses, for overlay addresses that no peer
// is known to own yet (a member that just joined), and for the networks it
// is the managed next hop of. Anything else would let one member pose as
// another, as this device, or as any host at all, on this machine.
bool Engine::Impl::mayUseSource(std::uint64_t sender, std::uint32_t source) const {
    for (std::uint32_t own : assignedIPs)
        if (source == own) return false;
    if (auto owner = ipIndex.find(source); owner != ipIndex.end()) return owner->second == sender;
    if (const std::uint32_t hop = routeNextHop(source); hop != 0) {
        auto owner = ipIndex.find(hop);
        return owner != ipIndex.end() && owner->second == sender;
    }
    return inOverlayIp(source);
}

void Engine::Impl::handlePeerData(const Packet& p, const Endpoint& from, bool viaRelay) {
    Bytes plain;
    if (!recvPeerPayload(p, from, viaRelay, plain)) return;
    if (dgramOnly || !tunnelMode) return;
    if (!wellFormedIpv4(plain) || !mayUseSource(p.Header.SrcID, sourceOf(plain))) return;
    if (!tun.writePacket(plain.data(), plain.size())) return;
    pktsIn += 1;
    bytesIn += plain.size();
}

}  // namespace orvix
