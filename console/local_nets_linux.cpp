/*
 * Lists the host's IPv4 networks by walking the interface addresses the system reports. Each entry
 * passes through ipv4Of for address and mask and through prefixOf for the length, and is dropped
 * as soon as one of them finds it unusable. The result is built afresh on each call.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "console/lanfwd.h"

namespace orvix::console {
namespace {

// The prefix length of a contiguous mask, or -1.
int prefixOf(std::uint32_t mask) {
    int bits = 0;
    while (bits < 32 && (mask & (0x80000000u >> bits)) != 0) ++bits;
    const std::uint32_t expect = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    return mask == expect ? bits : -1;
}

bool ipv4Of(const sockaddr* sa, std::uint32_t& out) {
    if (sa == nullptr) return false;
    if (sa->sa_family == AF_INET) {
        out = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
        if (!IN6_IS_ADDR_V4MAPPED(&a)) return false;
        std::uint32_t v = 0;
        // An IPv4-mapped address carries the IPv4 address in its last four bytes, in network
        // order.
        std::memcpy(&v, a.s6_addr + 12, 4);
        out = ntohl(v);
        return true;
    }
    return false;
}

}  // namespace

std::vector<LocalNet> LocalNets(const std::string& tun) {
    std::vector<LocalNet> out;
    ifaddrs* list = nullptr;
    // A failure looks the same to the caller as a host without networks.
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_name == nullptr || tun == i->ifa_name || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
        std::uint32_t addr = 0;
        std::uint32_t mask = 0;
        if (!ipv4Of(i->ifa_addr, addr) || !ipv4Of(i->ifa_netmask, mask)) continue;
        const int bits = prefixOf(mask);
        // Drops both a mask with gaps (-1) and an empty mask (0).
        if (bits < 1) continue;
        const LocalNet net{addr & mask, bits};
        if (net.Base == 0) continue;
        bool seen = false;
        for (const LocalNet& n : out) seen = seen || (n.Base == net.Base && n.Bits == net.Bits);
        if (!seen) out.push_back(net);
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace orvix::console
