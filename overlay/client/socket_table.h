// The rows of the kernel's socket tables behind socket_owners.h, from its
// two sources: sock_diag over netlink, and the /proc/net text tables where
// netlink is refused.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "overlay/client/socket_owners.h"

namespace orvix::socket_table {

// One socket as a table shows it; addresses with ports, IPv4-mapped IPv6
// addresses left as the kernel reports them.
struct Row {
    SocketOwner owner;
    sockaddr_storage local{};
    sockaddr_storage remote{};
    std::uint8_t state = 0;  // the kernel's TCP_* state number
};

// Which rows to return: one address family (AF_INET or AF_INET6), a local
// port, a remote port (0 for any) and the states as a mask of 1 << state.
struct Query {
    SocketKind kind = SocketKind::udp;
    int family = AF_INET;
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
    std::uint32_t states = 0;
};

// An IPv4 (4 bytes) or IPv6 (16 bytes) address in network order and a
// port in network order, as a socket address of that family.
sockaddr_storage endpointOf(int family, const void* address, std::uint16_t networkPort);
// The port of an IPv4 or IPv6 socket address in host order, 0 for others.
std::uint16_t portOf(const sockaddr_storage& address);

// The rows matching the query as sock_diag gives them; nullopt when the
// kernel refuses the request (no netlink, no diag module for the protocol).
std::optional<std::vector<Row>> diagRows(const Query& query);

// The TCP socket whose ends are exactly `local` and `remote` (0 or 1 rows),
// looked up by the kernel in its connection hash rather than by a dump of
// the whole table, so that its cost does not grow with the sockets the
// namespace holds; nullopt when the kernel refuses the request.
std::optional<std::vector<Row>> diagConnection(const sockaddr_storage& local, const sockaddr_storage& remote);

// The same rows from /proc/net/<tcp|udp>[6], read to the end; nullopt when
// the table cannot be read.
std::optional<std::vector<Row>> procRows(const Query& query);

}  // namespace orvix::socket_table
