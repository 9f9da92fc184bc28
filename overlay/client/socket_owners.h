// Who owns a local socket: the user id and socket inode of every socket on
// a local port, or of one TCP connection, asked of the kernel directly so
// that the answer does not depend on how many other sockets the machine (or
// the network namespace) holds.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvix {

enum class SocketKind { udp, tcp };

struct SocketOwner {
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;
};

// Every socket of that kind bound to the local port, on any address, IPv4
// and IPv6 (TCP: listeners only when listenersOnly; otherwise every TCP
// socket a process holds, not the kernel's own TIME_WAIT and half-open
// entries). Asks the kernel through sock_diag; where the kernel refuses
// that, the /proc/net tables are read whole instead. Empty when no socket
// is there or neither source answers.
std::vector<SocketOwner> socketsOnLocalPort(SocketKind kind, std::uint16_t port, bool listenersOnly);

// The owner of the TCP socket whose local end is `local` and remote end is
// `remote`: the client side of a loopback connection a server accepted
// (pass the accepted connection's peer address as local and its local
// address as remote). IPv4 and IPv6 addresses, an IPv4-mapped IPv6 address
// standing for its IPv4 one. Empty when no such socket is found.
std::optional<SocketOwner> tcpSocketOwner(const sockaddr_storage& local, const sockaddr_storage& remote);

// A socket's owner as the operator reads it: "пользователь NAME (uid N)",
// or "uid N" for a uid without a name.
std::string socketOwnerText(std::uint32_t uid);

}  // namespace orvix
