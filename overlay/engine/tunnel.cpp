// Tunnel mode's adapter: opening it with its one-time sweep, the
// configuration staged under the engine lock and applied outside it, and
// closing it at the end of the run.
#include <string>

#include "overlay/client/interface_metric.h"
#include "overlay/client/text.h"
#include "overlay/engine/engine_impl.h"
#include "overlay/protocol/ids.h"

namespace orvix {

namespace {

// The MTU the adapter gets when the coordinator names none.
constexpr std::uint16_t kDefaultTunnelMtu = 1280;
constexpr std::size_t kTunBufferSize = kMaxTunPacket;

}  // namespace

void Engine::Impl::resetTunnelState() {
    appliedIPs.clear();
    appliedCIDR.clear();
    appliedMTU = 0;
    appliedDNS.clear();
    pendingTun = PendingTun{};
    ipIndex.clear();
    // Misses and held packets of an earlier run say nothing about this one.
    resolveAt.clear();
    resolveMiss.clear();
    resolveWait.clear();
}

bool Engine::Impl::tunnelOpen(std::string& error) {
    std::string name;
    {
        std::lock_guard<std::recursive_mutex> lock(mu);
        name = cfg.Interface.empty() ? std::string(kDefaultAdapterName) : cfg.Interface;
    }
    // The adapter refuses a name the kernel would not take before anything
    // uses it; every later command takes the name from the open adapter, so
    // no command of the sweep, the configuration or the routes can carry one.
    if (!tun.open(name, error)) return false;
    {
        std::lock_guard<std::recursive_mutex> lock(mu);
        tunOwnPort = sock.localPort();
    }
    tunBuf.reserve(kTunBufferSize);
    sweepStaleFullTunnel();
    return true;
}

void Engine::Impl::sweepStaleFullTunnel() {
    tun.delDefaultRoute(false);
    tun.delDefaultRoute(true);
    bool haveServer = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mu);
        haveServer = srv.isValid();
    }
    if (haveServer) tun.delHostRoute(uintToIp(serverIp()));
    const std::u16string alias = utf8ToWide(tun.name());
    std::string ignored;
    setInterfaceMetric(alias, kFamilyIpv4, 0, ignored);
    setInterfaceMetric(alias, kFamilyIpv6, 0, ignored);
}

void Engine::Impl::tunnelServerResolved() {
    const std::uint32_t server = serverIp();
    if (server != 0) tun.delHostRoute(uintToIp(server));
}

std::uint32_t Engine::Impl::serverIp() const {
    std::lock_guard<std::recursive_mutex> lock(mu);
    if (srv.Fam != FamIPv4) return 0;
    return (std::uint32_t(srv.IP[0]) << 24) | (std::uint32_t(srv.IP[1]) << 16) |
           (std::uint32_t(srv.IP[2]) << 8) | std::uint32_t(srv.IP[3]);
}

int Engine::Impl::tunnelWaitFd() const { return tunnelMode ? tun.readWaitEvent() : -1; }

void Engine::Impl::tunnelPass() { drainTun(); }

void Engine::Impl::tunnelAfterPass() {
    applyPendingTunConfig();
    applyManagedRoutes();
}

void Engine::Impl::tunnelClose() {
    removeManagedRoutes();
    tun.close();
}

void Engine::Impl::configureTUN() {
    if (dgramOnly || assignedIPs.empty() || cidr.empty()) return;
    std::uint32_t network = 0;
    int prefix = 0;
    if (!parseCidr(cidr, network, prefix)) return;
    const std::uint16_t effectiveMtu = mtu == 0 ? kDefaultTunnelMtu : mtu;
    if (appliedIPs == assignedIPs && appliedCIDR == cidr && appliedMTU == effectiveMtu &&
        appliedDNS == dns)
        return;
    pendingTun.staged = true;
    pendingTun.ips = assignedIPs;
    pendingTun.address = uintToIp(assignedIPs.front());
    pendingTun.cidr = cidr;
    pendingTun.prefix = prefix;
    pendingTun.mtu = effectiveMtu;
    pendingTun.dns = dns;
}

void Engine::Impl::applyPendingTunConfig() {
    PendingTun staged;
    {
        std::lock_guard<std::recursive_mutex> lock(mu);
        if (!pendingTun.staged) return;
        staged = std::move(pendingTun);
        pendingTun = PendingTun{};
    }
    std::string error;
    const bool ok =
        tun.configure(staged.address, staged.prefix, staged.mtu, staged.dns, error, &stopFlag);
    std::lock_guard<std::recursive_mutex> lock(mu);
    if (!ok) {
        if (!stopFlag) fail(error);
        return;
    }
    // What the adapter now has is the staged list, not whatever arrived
    // since: a newer list must still differ and be staged in its turn.
    appliedIPs = staged.ips;
    appliedCIDR = staged.cidr;
    appliedMTU = staged.mtu;
    appliedDNS = staged.dns;
    if (state == "error") state = registered ? "connected" : "registering";
    std::string line = "tunnel configured: ip=" + staged.address + " cidr=" + staged.cidr +
                       " mtu=" + std::to_string(staged.mtu);
    if (!staged.dns.empty()) line += " dns=" + staged.dns;
    log(line);
}

}  // namespace orvix
