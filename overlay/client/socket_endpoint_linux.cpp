/*
 * Builds a socket address from raw address bytes and a port for both the netlink and the /proc/net
 * readers, and reads the port back in host order.
 */
#include <netinet/in.h>

#include <cstring>

#include "overlay/client/socket_table.h"

namespace orvix::socket_table {

sockaddr_storage endpointOf(int family, const void* address, std::uint16_t networkPort) {
    // Zeroed first, so a family other than the two handled leaves ss_family at 0, for which portOf
    // returns 0.
    sockaddr_storage out{};
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&out);
        in->sin_family = AF_INET;
        in->sin_port = networkPort;
        std::memcpy(&in->sin_addr, address, 4);
    } else if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = networkPort;
        std::memcpy(&in6->sin6_addr, address, 16);
    }
    return out;
}

std::uint16_t portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

}  // namespace orvix::socket_table
