// Managed routes: the coordinator's route list turned into wanted routes,
// the adapter's installed routes brought in line with them, their removal
// at the end of a run, and the next hop for an address.
#include <string>

#include "overlay/engine/engine_impl.h"
#include "overlay/protocol/ids.h"

namespace orvix {

namespace {

using RouteEntry = Engine::Impl::RouteEntry;

// Two entries are one route when destination and next hop match. The other fields are derived from
// these two in applyRoutes, so comparing them would add nothing.
bool sameRoute(const RouteEntry& a, const RouteEntry& b) {
    return a.dest == b.dest && a.viaIP == b.viaIP;
}

bool holds(const std::vector<RouteEntry>& list, const RouteEntry& route) {
    for (const RouteEntry& r : list)
        if (sameRoute(r, route)) return true;
    return false;
}

// Order counts: the same routes in another order compare as different, which costs
// applyManagedRoutes one more pass and changes nothing on the adapter.
bool sameRoutes(const std::vector<RouteEntry>& a, const std::vector<RouteEntry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!sameRoute(a[i], b[i])) return false;
    return true;
}

}  // namespace

void Engine::Impl::applyRoutes(const std::vector<ManagedRoute>& list) {
    // With no address assigned, own is 0. It then matches no route, since a Via of 0 is dropped
    // before the comparison.
    const std::uint32_t own = assignedIPs.empty() ? 0 : assignedIPs.front();
    const std::vector<AttachedNetwork> lans = tun.attachedNetworks();
    std::vector<RouteEntry> wanted;
    for (const ManagedRoute& r : list) {
        std::uint32_t network = 0;
        int prefix = 0;
        if (!parseCidr(r.Dest, network, prefix) || r.Via == 0) {
            log("managed route ignored (unparseable): " + r.Dest);
            continue;
        }
        if (r.Via == own) continue;  // this client is the route's next hop
        bool onLan = false;
        for (const AttachedNetwork& lan : lans) {
            if (lan.second <= prefix && (network & maskForPrefix(lan.second)) == lan.first) {
                onLan = true;
                break;
            }
        }
        if (onLan) {
            log("managed route skipped: destination is a LAN of this host: " + r.Dest);
            continue;
        }
        RouteEntry entry;
        entry.dest = uintToIp(network) + "/" + std::to_string(prefix);
        entry.via = uintToIp(r.Via);
        entry.viaIP = r.Via;
        entry.base = network;
        entry.bits = prefix;
        wanted.push_back(std::move(entry));
    }
    routes = std::move(wanted);
    // Only the wanted list changes here. The flag makes the next applyManagedRoutes bring the
    // adapter in line.
    routesDirty = true;
}

void Engine::Impl::applyManagedRoutes() {
    if (!tun.isOpen()) return;
    std::vector<RouteEntry> want;
    {
        std::lock_guard<std::recursive_mutex> lock(mu);
        if (!routesDirty) return;
        // The copy lets the adapter calls below run without holding mu.
        want = routes;
    }
    std::vector<RouteEntry> kept;
    // Old routes go before new ones are added, so a destination whose next hop changed loses its
    // old entry first.
    for (const RouteEntry& a : appliedRoutes) {
        if (holds(want, a))
            kept.push_back(a);
        else
            tun.delRoute(uintToIp(a.base), a.bits, a.via);
    }
    for (const RouteEntry& w : want) {
        // kept grows as routes are added, so a duplicate in the wanted list is installed once. A
        // refused route stays out of kept.
        if (holds(kept, w)) continue;
        std::string error;
        if (tun.addRoute(uintToIp(w.base), w.bits, w.via, error)) {
            log("managed route installed: " + w.dest + " via " + w.via);
            kept.push_back(w);
        } else {
            log("add managed route: " + error);
        }
    }
    std::lock_guard<std::recursive_mutex> lock(mu);
    appliedRoutes = std::move(kept);
    // A list that changed meanwhile keeps the flag, so the next pass
    // reconciles again.
    if (sameRoutes(routes, want)) routesDirty = false;
}

void Engine::Impl::removeManagedRoutes() {
    std::vector<RouteEntry> installed;
    {
        std::lock_guard<std::recursive_mutex> lock(mu);
        // The swap empties the applied list under the lock, so a second call finds nothing to
        // delete.
        installed.swap(appliedRoutes);
        routesDirty = false;
    }
    for (const RouteEntry& r : installed) tun.delRoute(uintToIp(r.base), r.bits, r.via);
}

std::uint32_t Engine::Impl::routeNextHop(std::uint32_t address) const {
    const RouteEntry* best = nullptr;
    for (const RouteEntry& r : routes) {
        if (r.base != (address & maskForPrefix(r.bits))) continue;
        if (best == nullptr || r.bits > best->bits) best = &r;
    }
    return best == nullptr ? 0 : best->viaIP;
}

}  // namespace orvix
