// A UDP impairment proxy on loopback for the soak: it stands between a
// peer (the board) and a target (the engine), forwards both ways, and on
// the way loses, duplicates, holds back and delays datagrams at set rates,
// from a fixed seed so that a run can be repeated. The board is told the
// proxy's front endpoint as the engine's; the engine sees the proxy's back
// socket as the board, and its answers go back to whoever last spoke to
// the front.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "overlay/protocol/packet.h"

namespace orvix::test {

// Shares in per mille of the datagrams that arrive, in either direction.
struct Impairment {
    unsigned lossPermille = 0;       // dropped
    unsigned duplicatePermille = 0;  // sent twice
    unsigned reorderPermille = 0;    // held back until the next one has gone
    unsigned delayPermille = 0;      // sent after a pause of up to maxDelay
    std::chrono::microseconds maxDelay{2000};
    std::uint32_t seed = 1;
};

// What the proxy did, over both directions.
struct ProxyCounts {
    std::uint64_t received = 0;
    std::uint64_t forwarded = 0;  // datagrams sent on, duplicates included
    std::uint64_t sendFailures = 0;  // ... that the system refused to send
    std::uint64_t lost = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t reordered = 0;
    std::uint64_t delayed = 0;
};

// Which way a datagram went through the proxy.
enum class ProxyDirection { toTarget, toPeer };

// What the proxy does with one datagram.
struct ProxyVerdict {
    bool lost = false;
    bool heldBack = false;  // until the next one of its way has gone
    bool duplicated = false;
    bool delayed = false;
};

// Sees each datagram as the proxy judged it, on the proxy's thread: which
// way it went, its bytes, and the verdict. A test that needs to tell one
// kind of datagram's fate from another's counts them here.
using ProxyObserver = std::function<void(ProxyDirection direction, const std::uint8_t* data, std::size_t size,
                                         const ProxyVerdict& verdict)>;

// Sees each datagram as the proxy sends it on, on the proxy's thread, in
// the order they leave (the order a peer on loopback receives them): which
// way it went, its bytes, and whether it is the proxy's second copy of the
// one sent just before. A held-back or delayed datagram shows here when it
// finally goes; a lost one never does.
using ProxyForwardObserver =
    std::function<void(ProxyDirection direction, const std::uint8_t* data, std::size_t size, bool copy)>;

class ImpairmentProxy {
public:
    explicit ImpairmentProxy(Impairment impairment);
    // Stops the thread and closes both sockets.
    ~ImpairmentProxy();
    ImpairmentProxy(const ImpairmentProxy&) = delete;
    ImpairmentProxy& operator=(const ImpairmentProxy&) = delete;

    // Binds the front and the back socket on 127.0.0.1 at ports the system
    // picks and starts forwarding to the target. False with a reason when a
    // socket cannot be made.
    bool start(const Endpoint& target, std::string& error);
    // Installs the observer; call before start.
    void setObserver(ProxyObserver observer) { observer_ = std::move(observer); }
    // Installs the observer of what is sent on; call before start.
    void setForwardObserver(ProxyForwardObserver observer) { forwardObserver_ = std::move(observer); }
    void stop();

    // Where the peer sends to reach the target through the proxy.
    Endpoint front() const;
    ProxyCounts counts() const;

private:
    void run();

    Impairment impairment_;
    ProxyObserver observer_;
    ProxyForwardObserver forwardObserver_;
    Endpoint target_;
    int front_ = -1;
    int back_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    ProxyCounts counts_;
};

}  // namespace orvix::test
