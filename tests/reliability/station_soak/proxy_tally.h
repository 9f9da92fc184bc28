// What the impairment proxy did to the station's application datagrams on
// their way to the board, by sealed size. The proxy sees only sealed
// packets, so the RC packets are told from the rest by their size: every
// 32-byte RC packet seals to the same length, the most frequent one on
// that way while only RC and pings go (an SSH upload sends more).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "tests/reliability/soak/impairment_proxy.h"

namespace orvix::test {

struct SizeTally {
    std::size_t payloadLength = 0;  // the header's PayloadLen, 0 when nothing was seen
    std::uint64_t seen = 0;         // datagrams of that length the proxy judged
    std::uint64_t lost = 0;         // ... and dropped
    std::uint64_t reordered = 0;    // ... held back or delayed, so that a burst may push them out of the
                                    //     receiver's replay window
};

class ProxyTally {
public:
    // The observer to install on the proxy; valid while the tally exists.
    ProxyObserver observer();
    // What happened to the datagrams of this sealed length.
    SizeTally of(std::size_t payloadLength) const;
    // The most frequent length of the station's sealed datagrams toward the
    // board, and what happened to them.
    SizeTally mostFrequent() const;

private:
    void note(ProxyDirection direction, const std::uint8_t* data, std::size_t size, const ProxyVerdict& verdict);

    mutable std::mutex mu_;
    std::map<std::size_t, SizeTally> bySize_;
};

}  // namespace orvix::test
