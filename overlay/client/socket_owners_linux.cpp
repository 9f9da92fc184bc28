// The owners of local sockets: sock_diag first, the /proc/net tables only
// where the kernel refuses it, over both address families.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>

#include <cstring>

#include "overlay/client/socket_owners.h"
#include "overlay/client/socket_table.h"

namespace orvix {
namespace {

constexpr std::uint32_t kAllStates = 0xFFFFFFFFu;
// The kernel's own entries for a closed connection and a handshake not yet
// accepted: no process holds them (TCP_NEW_SYN_RECV is 12).
constexpr std::uint32_t kOwnerlessStates = (1u << TCP_TIME_WAIT) | (1u << TCP_SYN_RECV) | (1u << 12);

std::vector<socket_table::Row> rowsOf(const socket_table::Query& query) {
    if (auto rows = socket_table::diagRows(query)) return *rows;
    if (auto rows = socket_table::procRows(query)) return *rows;
    return {};
}

std::vector<socket_table::Row> rowsOfBothFamilies(socket_table::Query query) {
    query.family = AF_INET;
    std::vector<socket_table::Row> rows = rowsOf(query);
    query.family = AF_INET6;
    const std::vector<socket_table::Row> more = rowsOf(query);
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
}

// An IPv4-mapped IPv6 address as its IPv4 one, so that either side of a
// dual-stack connection compares equal to the other.
sockaddr_storage plain(const sockaddr_storage& address) {
    if (address.ss_family != AF_INET6) return address;
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return address;
    sockaddr_storage out{};
    auto& in = reinterpret_cast<sockaddr_in&>(out);
    in.sin_family = AF_INET;
    in.sin_port = in6.sin6_port;
    std::memcpy(&in.sin_addr, in6.sin6_addr.s6_addr + 12, 4);
    return out;
}

bool sameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
    const sockaddr_storage x = plain(a);
    const sockaddr_storage y = plain(b);
    if (x.ss_family != y.ss_family) return false;
    if (x.ss_family == AF_INET) {
        const auto& p = reinterpret_cast<const sockaddr_in&>(x);
        const auto& q = reinterpret_cast<const sockaddr_in&>(y);
        return p.sin_port == q.sin_port && p.sin_addr.s_addr == q.sin_addr.s_addr;
    }
    if (x.ss_family == AF_INET6) {
        const auto& p = reinterpret_cast<const sockaddr_in6&>(x);
        const auto& q = reinterpret_cast<const sockaddr_in6&>(y);
        return p.sin6_port == q.sin6_port && std::memcmp(&p.sin6_addr, &q.sin6_addr, 16) == 0;
    }
    return false;
}

}  // namespace

std::vector<SocketOwner> socketsOnLocalPort(SocketKind kind, std::uint16_t port, bool listenersOnly) {
    socket_table::Query query;
    query.kind = kind;
    query.localPort = port;
    if (kind == SocketKind::udp) query.states = kAllStates;
    else query.states = listenersOnly ? 1u << TCP_LISTEN : kAllStates & ~kOwnerlessStates;
    std::vector<SocketOwner> owners;
    for (const socket_table::Row& row : rowsOfBothFamilies(query)) owners.push_back(row.owner);
    return owners;
}

std::optional<SocketOwner> tcpSocketOwner(const sockaddr_storage& local, const sockaddr_storage& remote) {
    socket_table::Query query;
    query.kind = SocketKind::tcp;
    query.localPort = socket_table::portOf(local);
    query.remotePort = socket_table::portOf(remote);
    query.states = kAllStates & ~kOwnerlessStates;
    if (query.localPort == 0 || query.remotePort == 0) return std::nullopt;
    // Asked once per accepted connection, also of a flood of them: the
    // kernel's own lookup by both ends first, the port-filtered dumps only
    // where it is refused.
    if (const auto rows = socket_table::diagConnection(local, remote)) {
        for (const socket_table::Row& row : *rows)
            if ((query.states & (1u << row.state)) != 0) return row.owner;
        return std::nullopt;
    }
    for (const socket_table::Row& row : rowsOfBothFamilies(query)) {
        if (sameEndpoint(row.local, local) && sameEndpoint(row.remote, remote)) return row.owner;
    }
    return std::nullopt;
}

std::string socketOwnerText(std::uint32_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        return std::string("пользователь ") + found->pw_name + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

}  // namespace orvix
