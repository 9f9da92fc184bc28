// Local addresses over getifaddrs, in place of the adapter-address query.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <cstring>

#include "overlay/client/local_net.h"

namespace orvix {
namespace {

bool isSkippedAddress(std::uint32_t host, std::uint32_t leaveOut) {
    if ((host >> 24) == 127) return true;          // loopback
    if ((host >> 16) == 0xA9FE) return true;       // 169.254.0.0/16, link-local
    if (host == 0) return true;
    return leaveOut != 0 && host == leaveOut;
}

}  // namespace

// An interface with several IPv4 addresses has several entries in the list, so it gives several
// endpoints; duplicates are not removed.
std::vector<Endpoint> localUdpEndpoints(std::uint16_t port, std::uint32_t leaveOut) {
    std::vector<Endpoint> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        // "Up" in the sense of operational: administratively up and running.
        if (!(it->ifa_flags & IFF_UP) || !(it->ifa_flags & IFF_RUNNING)) continue;
        if (it->ifa_flags & IFF_LOOPBACK) continue;
        sockaddr_in sin;
        // Copied out rather than read through a cast pointer, so neither alignment nor aliasing
        // matters.
        std::memcpy(&sin, it->ifa_addr, sizeof sin);
        const std::uint32_t host = ntohl(sin.sin_addr.s_addr);
        if (isSkippedAddress(host, leaveOut)) continue;
        Endpoint ep;
        ep.Fam = FamIPv4;
        std::memcpy(ep.IP.data(), &sin.sin_addr.s_addr, 4);
        ep.Port = port;
        out.push_back(ep);
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace orvix
