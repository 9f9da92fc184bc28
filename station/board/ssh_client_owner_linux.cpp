#include <sys/socket.h>

#include "overlay/client/socket_owners.h"
#include "station/board/ssh_admission.h"

namespace orvix {

std::optional<std::uint32_t> loopbackClientUid(int fd) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        return std::nullopt;
    // The client's socket has the accepted one's ends the other way round.
    const std::optional<SocketOwner> owner = tcpSocketOwner(peer, local);
    if (!owner) return std::nullopt;
    return owner->uid;
}

}  // namespace orvix
