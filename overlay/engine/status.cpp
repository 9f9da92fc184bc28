// The status snapshot that programs poll, and engine times as UTC text.
#include <chrono>
#include <ctime>

#include "overlay/engine/engine_impl.h"
#include "overlay/protocol/ids.h"

namespace orvix {

// Copies the engine's state into a plain struct that the caller can read without the engine lock.
// status() holds mu from the first field to the last peer, so the counters, addresses and peers in
// one snapshot belong together. Times are kept on the steady clock and become UTC text only here,
// through their age; path codes become words in the same pass. A value that is not known yet comes
// out as an empty string.
std::string isoTime(SteadyTime t) {
    if (t == 0) return {};
    // The steady clock has no calendar date, so the age is taken off the wall clock: a mark 90
    // seconds old, read at 12:01:30, gives 12:00:00.
    const SteadyTime elapsedMs = (steadyNow() - t) / kMillisecond;
    const auto wallNow = std::chrono::system_clock::now();
    const auto wall = wallNow - std::chrono::milliseconds(elapsedMs);
    const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                    wall.time_since_epoch())
                                    .count();
    std::tm utc{};
    // gmtime_r fills the caller's own struct, so threads share no static buffer.
    gmtime_r(&seconds, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buf;
}

namespace {

std::string pathText(std::uint8_t path) {
    // Other codes give empty text, meaning no path.
    if (path == 1) return "p2p";
    if (path == 2) return "relay";
    return {};
}

}  // namespace

EngineStatus Engine::Impl::status() const {
    std::lock_guard<std::recursive_mutex> lock(mu);
    EngineStatus s;
    s.Running = runningFlag;
    s.Connected = registered;
    s.State = state;
    s.LastError = lastError;
    s.Server = cfg.Server;
    s.MAC = macStr;
    s.Label = labelCache;
    s.Interface = cfg.Interface;
    s.NetworkID = cfg.NetworkID;
    for (std::uint32_t ip : assignedIPs) s.IPs.push_back(uintToIp(ip));
    s.CIDR = cidr;
    s.DNS = dns;
    s.MTU = mtu;
    // The console writes IPv6 groups without their leading zeros.
    const Ipv6Text v6 = options.console ? Ipv6Text::Compact : Ipv6Text::Padded;
    if (publicEp.isValid()) s.PublicEp = publicEp.toString(v6);
    s.LastContact = isoTime(lastAck);
    s.RelayOn = relayEnabled;
    s.BytesIn = bytesIn;
    s.BytesOut = bytesOut;
    s.PacketsIn = pktsIn;
    s.PacketsOut = pktsOut;
    for (const auto& entry : peers) {
        const Peer& p = *entry.second;
        PeerStatus ps;
        ps.MAC = formatMac(p.MAC);
        ps.Name = p.Name;
        ps.OS = p.OS;
        for (std::size_t i = 0; i < p.IPs.size(); ++i) {
            if (i) ps.IPs += ",";
            ps.IPs += uintToIp(p.IPs[i]);
        }
        if (p.endpoint.isValid()) ps.Endpoint = p.endpoint.toString(v6);
        ps.Path = pathText(p.path);
        ps.LastRecv = isoTime(p.lastRecv);
        ps.Established = p.established;
        ps.BytesSent = p.bytesSent;
        ps.BytesRecv = p.bytesRecv;
        ps.PktsSent = p.pktsSent;
        ps.PktsRecv = p.pktsRecv;
        ps.RelayPkts = p.relayPkts;
        s.Peers.push_back(std::move(ps));
    }
    return s;
}

}  // namespace orvix
