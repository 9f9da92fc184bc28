#include "tests/reliability/station_soak/proxy_tally.h"

#include "overlay/protocol/packet.h"

namespace orvix::test {

ProxyObserver ProxyTally::observer() {
    return [this](ProxyDirection direction, const std::uint8_t* data, std::size_t size, const ProxyVerdict& verdict) {
        note(direction, data, size, verdict);
    };
}

void ProxyTally::note(ProxyDirection direction, const std::uint8_t* data, std::size_t size,
                      const ProxyVerdict& verdict) {
    // The engine is the proxy's target: what goes to the peer is the
    // station's, and its application datagrams are the Datagram packets.
    if (direction != ProxyDirection::toPeer) return;
    Header h;
    if (!parseHeader(data, size, h) || h.Type != TypeDatagram) return;
    std::lock_guard<std::mutex> lock(mu_);
    SizeTally& t = bySize_[h.PayloadLen];
    t.payloadLength = h.PayloadLen;
    ++t.seen;
    t.lost += verdict.lost;
    t.reordered += !verdict.lost && (verdict.heldBack || verdict.delayed);
}

SizeTally ProxyTally::of(std::size_t payloadLength) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = bySize_.find(payloadLength);
    return it == bySize_.end() ? SizeTally{} : it->second;
}

SizeTally ProxyTally::mostFrequent() const {
    std::lock_guard<std::mutex> lock(mu_);
    SizeTally best;
    for (const auto& [length, t] : bySize_)
        if (t.seen > best.seen) best = t;
    return best;
}

}  // namespace orvix::test
