// What the impairment proxy did to the station's application datagrams on
// their way to the board, by sealed size. The proxy sees only sealed
// packets, so the RC packets are told from the rest by their size: every
// 32-byte RC packet seals to the same length, the most frequent one on
// that way while only RC and pings go (an SSH upload sends more).
//
// The header travels in the clear, so the tally also follows each
// sender's Seq as the proxy sends the datagrams on, in the order the board
// receives them: the board's replay window refuses a datagram whose Seq is
// a window's width or more below the highest it has opened, and the
// highest it has opened is the highest the proxy forwarded. That tells
// exactly which datagrams the proxy's reordering pushed out of the window,
// and which were its own second copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "tests/reliability/soak/impairment_proxy.h"

namespace orvix::test {

struct SizeTally {
    std::size_t payloadLength = 0;  // the header's PayloadLen, 0 when nothing was seen
    std::uint64_t seen = 0;         // datagrams of that length the proxy judged
    std::uint64_t lost = 0;         // ... and dropped
    std::uint64_t reordered = 0;    // ... held back or delayed
    std::uint64_t forwarded = 0;    // sent on, each once (the proxy's second copies apart)
    std::uint64_t pushedOut = 0;    // ... with a Seq too old for the receiver's replay window by then
    std::uint64_t copies = 0;       // second copies sent on: replays, which the receiver refuses
};

class ProxyTally {
public:
    // Installs the tally's observers on the proxy (before it starts); they
    // stay valid while the tally exists.
    void attach(ImpairmentProxy& proxy);
    // The observer of the proxy's verdicts and that of what it sends on.
    ProxyObserver observer();
    ProxyForwardObserver forwardObserver();
    // What happened to the datagrams of this sealed length.
    SizeTally of(std::size_t payloadLength) const;
    // The most frequent length of the station's sealed datagrams toward the
    // board, and what happened to them.
    SizeTally mostFrequent() const;
    // The sums over every length (payloadLength 0).
    SizeTally all() const;

private:
    void note(ProxyDirection direction, const std::uint8_t* data, std::size_t size, const ProxyVerdict& verdict);
    void noteForwarded(ProxyDirection direction, const std::uint8_t* data, std::size_t size, bool copy);

    mutable std::mutex mu_;
    std::map<std::size_t, SizeTally> bySize_;
    // The highest Seq forwarded, by sender and receiver.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> highestSeq_;
};

}  // namespace orvix::test
