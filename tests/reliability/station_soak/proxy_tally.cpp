#include "tests/reliability/station_soak/proxy_tally.h"

#include "overlay/protocol/packet.h"
#include "overlay/protocol/session.h"

namespace orvix::test {
namespace {

// The engine is the proxy's target: what goes to the peer is the
// station's, and its application datagrams are the Datagram packets, the
// only ones the board opens with its session (and so the only ones that
// move its replay window).
bool stationDatagram(ProxyDirection direction, const std::uint8_t* data, std::size_t size, Header& h) {
    return direction == ProxyDirection::toPeer && parseHeader(data, size, h) && h.Type == TypeDatagram;
}

}  // namespace

void ProxyTally::attach(ImpairmentProxy& proxy) {
    proxy.setObserver(observer());
    proxy.setForwardObserver(forwardObserver());
}

ProxyObserver ProxyTally::observer() {
    return [this](ProxyDirection direction, const std::uint8_t* data, std::size_t size, const ProxyVerdict& verdict) {
        note(direction, data, size, verdict);
    };
}

ProxyForwardObserver ProxyTally::forwardObserver() {
    return [this](ProxyDirection direction, const std::uint8_t* data, std::size_t size, bool copy) {
        noteForwarded(direction, data, size, copy);
    };
}

void ProxyTally::note(ProxyDirection direction, const std::uint8_t* data, std::size_t size,
                      const ProxyVerdict& verdict) {
    Header h;
    if (!stationDatagram(direction, data, size, h)) return;
    std::lock_guard<std::mutex> lock(mu_);
    SizeTally& t = bySize_[h.PayloadLen];
    t.payloadLength = h.PayloadLen;
    ++t.seen;
    t.lost += verdict.lost;
    t.reordered += !verdict.lost && (verdict.heldBack || verdict.delayed);
}

void ProxyTally::noteForwarded(ProxyDirection direction, const std::uint8_t* data, std::size_t size, bool copy) {
    Header h;
    if (!stationDatagram(direction, data, size, h)) return;
    std::lock_guard<std::mutex> lock(mu_);
    SizeTally& t = bySize_[h.PayloadLen];
    t.payloadLength = h.PayloadLen;
    if (copy) {
        // The same Seq again right behind the first: refused whether the
        // first was opened or was itself too old.
        ++t.copies;
        return;
    }
    ++t.forwarded;
    const auto [it, first] = highestSeq_.try_emplace({h.SrcID, h.DstID}, h.Seq);
    if (first) return;
    std::uint64_t& highest = it->second;
    if (h.Seq > highest) highest = h.Seq;
    else if (highest - h.Seq >= SessionReplayWindow) ++t.pushedOut;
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

SizeTally ProxyTally::all() const {
    std::lock_guard<std::mutex> lock(mu_);
    SizeTally sum;
    for (const auto& [length, t] : bySize_) {
        sum.seen += t.seen;
        sum.lost += t.lost;
        sum.reordered += t.reordered;
        sum.forwarded += t.forwarded;
        sum.pushedOut += t.pushedOut;
        sum.copies += t.copies;
    }
    return sum;
}

}  // namespace orvix::test
