// The address index from overlay addresses to the peers that list them,
// and the resolve of an address without a known owner: the request pace,
// the remembered misses and the one packet held per address.
#include <utility>
#include <vector>

#include "overlay/engine/engine_impl.h"

namespace orvix {

namespace {

constexpr SteadyTime resolveMissTTL = 30 * kSecond;
constexpr SteadyTime resolveRetry = 1 * kSecond;
constexpr SteadyTime pendingTTL = 3 * kSecond;
constexpr std::size_t resolveWaitMax = 128;
// Expired request and miss times behave like missing ones; past this many
// entries they are swept out, so a scan of a wide overlay cannot grow the
// tables without end.
constexpr std::size_t kResolveTableSweepAt = 4096;

void sweepExpired(std::unordered_map<std::uint32_t, SteadyTime>& table, SteadyTime now,
                  SteadyTime ttl) {
    if (table.size() < kResolveTableSweepAt) return;
    std::erase_if(table, [&](const auto& entry) { return now - entry.second >= ttl; });
}

}  // namespace

void Engine::Impl::rebuildIPIndex() {
    ipIndex.clear();
    for (const auto& entry : peers) {
        for (std::uint32_t address : entry.second->IPs) ipIndex[address] = entry.second->MAC;
    }
}

void Engine::Impl::resolveLookup(std::uint32_t address, const Bytes& packet) {
    if (!haveGen) return;
    const SteadyTime now = steadyNow();
    if (auto miss = resolveMiss.find(address);
        miss != resolveMiss.end() && now - miss->second < resolveMissTTL)
        return;

    bool ask = true;
    if (auto at = resolveAt.find(address);
        at != resolveAt.end() && now - at->second < resolveRetry)
        ask = false;
    if (ask) {
        sweepExpired(resolveAt, now, resolveRetry);
        resolveAt[address] = now;
    }

    if (auto held = resolveWait.find(address); held != resolveWait.end()) {
        if (now - held->second.at > pendingTTL) held->second = PendingPkt{TypeData, packet, now};
    } else if (resolveWait.size() < resolveWaitMax) {
        resolveWait.emplace(address, PendingPkt{TypeData, packet, now});
    }

    if (ask) sendResolve(ResolveByIP, address, 0);
}

void Engine::Impl::releaseWaiters(std::uint8_t mode, std::uint32_t answered) {
    const SteadyTime now = steadyNow();
    std::vector<std::pair<std::uint64_t, PendingPkt>> sends;
    for (auto it = resolveWait.begin(); it != resolveWait.end();) {
        const std::uint32_t address = it->first;
        PendingPkt& held = it->second;
        if (auto owner = ipIndex.find(address); owner != ipIndex.end()) {
            resolveMiss.erase(address);
            if (now - held.at <= pendingTTL) sends.emplace_back(owner->second, std::move(held));
            it = resolveWait.erase(it);
            continue;
        }
        const bool settled = mode == ResolveAll || (mode == ResolveByIP && address == answered);
        if (settled) {
            sweepExpired(resolveMiss, now, resolveMissTTL);
            resolveMiss[address] = now;
            it = resolveWait.erase(it);
            continue;
        }
        if (now - held.at > pendingTTL)
            it = resolveWait.erase(it);
        else
            ++it;
    }
    for (auto& [owner, held] : sends) sendSessionToPeer(held.typ, owner, held.data);
}

void Engine::Impl::releaseAllWaiters() { releaseWaiters(ResolveAll, 0); }

}  // namespace orvix
