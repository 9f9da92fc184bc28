/*
 * Lists the host's IPv4 addresses, each with its mask and interface index, sorted by address.
 * Interface flags are not looked at, so loopback addresses and those of interfaces that are down
 * are in the table too.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "overlay/client/ipv4_address_table.h"

namespace orvix {

bool readIpv4AddressTable(std::vector<Ipv4AddressRow>& rows) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    // Cleared after the listing succeeds, so a failure leaves the caller's earlier rows as they
    // were.
    rows.clear();
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        Ipv4AddressRow row;
        row.address = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
        if (it->ifa_netmask != nullptr && it->ifa_netmask->sa_family == AF_INET) {
            row.mask =
                ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
        }
        row.ifIndex = ::if_nametoindex(it->ifa_name);
        rows.push_back(row);
    }
    ::freeifaddrs(list);
    // Rows with the same address, as on two interfaces, stay in the order the system listed them.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Ipv4AddressRow& a, const Ipv4AddressRow& b) {
                         return a.address < b.address;
                     });
    return true;
}

}  // namespace orvix
