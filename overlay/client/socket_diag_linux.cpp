// Socket rows from sock_diag (NETLINK_SOCK_DIAG), as ss asks for them: one
// dump per family and protocol, filtered in the kernel by port, so that
// only the sockets asked about cross into user space however many others
// the namespace holds.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "overlay/client/socket_table.h"

namespace orvix::socket_table {
namespace {

// A reply that never ends must not hang the caller.
constexpr int kReplyTimeoutSeconds = 5;
constexpr std::size_t kReceiveBuffer = 32768;

class NetlinkFd {
public:
    NetlinkFd() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~NetlinkFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    NetlinkFd(const NetlinkFd&) = delete;
    NetlinkFd& operator=(const NetlinkFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Two port comparisons (>= port, <= port) for each port to match; a false
// comparison jumps past the end, which rejects the socket.
struct PortFilter {
    inet_diag_bc_op ops[8]{};
    std::uint16_t length = 0;

    void add(std::uint8_t greaterOrEqual, std::uint8_t lessOrEqual, std::uint16_t port) {
        for (std::uint8_t code : {greaterOrEqual, lessOrEqual}) {
            const std::size_t at = length / sizeof(inet_diag_bc_op);
            ops[at].code = code;
            ops[at].yes = 2 * sizeof(inet_diag_bc_op);
            ops[at + 1].no = port;
            length += 2 * sizeof(inet_diag_bc_op);
        }
    }
    void close() {
        for (std::uint16_t offset = 0; offset < length; offset += 2 * sizeof(inet_diag_bc_op))
            ops[offset / sizeof(inet_diag_bc_op)].no = std::uint16_t(length - offset + 4);
    }
};

struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
    nlattr filterHeader;
    PortFilter filter;
};

bool send(int fd, const void* request, std::size_t length) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        const ssize_t sent = ::sendto(fd, request, length, 0, reinterpret_cast<const sockaddr*>(&kernel),
                                      sizeof kernel);
        if (sent == ssize_t(length)) return true;
        if (sent < 0 && errno == EINTR) continue;
        return false;
    }
}

bool sendRequest(int fd, const Query& query, std::uint32_t sequence) {
    Request request{};
    request.filter.add(INET_DIAG_BC_S_GE, INET_DIAG_BC_S_LE, query.localPort);
    if (query.remotePort != 0) request.filter.add(INET_DIAG_BC_D_GE, INET_DIAG_BC_D_LE, query.remotePort);
    request.filter.close();
    request.filterHeader.nla_type = INET_DIAG_REQ_BYTECODE;
    request.filterHeader.nla_len = std::uint16_t(NLA_HDRLEN + request.filter.length);
    const std::size_t length = offsetof(Request, filter) + request.filter.length;
    request.header.nlmsg_len = std::uint32_t(length);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    request.body.sdiag_family = std::uint8_t(query.family);
    request.body.sdiag_protocol = query.kind == SocketKind::tcp ? IPPROTO_TCP : IPPROTO_UDP;
    request.body.idiag_states = query.states;
    request.body.id.idiag_sport = htons(query.localPort);
    request.body.id.idiag_dport = htons(query.remotePort);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return send(fd, &request, length);
}

// The address bytes of an IPv4 or IPv6 socket address, as the kernel's
// socket id holds them.
void putAddress(__be32* out, const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        std::memcpy(out, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
    else
        std::memcpy(out, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
}

Row rowOf(const inet_diag_msg& socket) {
    Row row;
    row.owner.uid = socket.idiag_uid;
    row.owner.inode = socket.idiag_inode;
    row.state = socket.idiag_state;
    row.local = endpointOf(socket.idiag_family, socket.id.idiag_src, socket.id.idiag_sport);
    row.remote = endpointOf(socket.idiag_family, socket.id.idiag_dst, socket.id.idiag_dport);
    return row;
}

std::uint32_t nextSequence() {
    static std::atomic<std::uint32_t> next{1};
    return next++;
}

void limitWait(int fd) {
    const timeval timeout{kReplyTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// The socket a reply message describes; null for any other message.
const inet_diag_msg* socketIn(const nlmsghdr& message) {
    if (message.nlmsg_type != SOCK_DIAG_BY_FAMILY || message.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return nullptr;
    return static_cast<const inet_diag_msg*>(NLMSG_DATA(&message));
}

enum class Step { more, done, refused };

// Reads the replies to the request numbered `sequence`, handing each to
// `take` (which adds the rows it describes) until it says the answer is
// whole or refused.
template <class Take>
std::optional<std::vector<Row>> receive(int fd, std::uint32_t sequence, Take take) {
    std::vector<Row> rows;
    alignas(nlmsghdr) static thread_local char buffer[kReceiveBuffer];
    for (;;) {
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
        if (received < 0 && errno == EINTR) continue;
        // A dump cut short (time-out, lost replies) is no answer: the
        // socket asked about may be in the part not read.
        if (received <= 0) return std::nullopt;
        int left = int(received);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_seq != sequence) continue;
            switch (take(static_cast<const nlmsghdr&>(*message), rows)) {
            case Step::more: break;
            case Step::done: return rows;
            case Step::refused: return std::nullopt;
            }
        }
    }
}

}  // namespace

std::optional<std::vector<Row>> diagRows(const Query& query) {
    NetlinkFd fd;
    if (fd.get() < 0) return std::nullopt;
    limitWait(fd.get());
    const std::uint32_t sequence = nextSequence();
    if (!sendRequest(fd.get(), query, sequence)) return std::nullopt;
    return receive(fd.get(), sequence, [&](const nlmsghdr& message, std::vector<Row>& rows) {
        if (message.nlmsg_type == NLMSG_DONE) return Step::done;
        if (message.nlmsg_type == NLMSG_ERROR) return Step::refused;
        const inet_diag_msg* socket = socketIn(message);
        if (!socket || ntohs(socket->id.idiag_sport) != query.localPort) return Step::more;
        if (query.remotePort != 0 && ntohs(socket->id.idiag_dport) != query.remotePort) return Step::more;
        rows.push_back(rowOf(*socket));
        return Step::more;
    });
}

std::optional<std::vector<Row>> diagConnection(const sockaddr_storage& local, const sockaddr_storage& remote) {
    if ((local.ss_family != AF_INET && local.ss_family != AF_INET6) || remote.ss_family != local.ss_family)
        return std::nullopt;
    NetlinkFd fd;
    if (fd.get() < 0) return std::nullopt;
    limitWait(fd.get());
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    // Without NLM_F_DUMP the kernel looks the one socket up by its ends.
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = nextSequence();
    request.body.sdiag_family = std::uint8_t(local.ss_family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = 0xFFFFFFFFu;
    request.body.id.idiag_sport = htons(portOf(local));
    request.body.id.idiag_dport = htons(portOf(remote));
    putAddress(request.body.id.idiag_src, local);
    putAddress(request.body.id.idiag_dst, remote);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (!send(fd.get(), &request, sizeof request)) return std::nullopt;
    return receive(fd.get(), request.header.nlmsg_seq, [](const nlmsghdr& message, std::vector<Row>& rows) {
        if (message.nlmsg_type == NLMSG_ERROR) {
            // No such connection is an answer; any other error is a refusal.
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(&message));
            const bool none = message.nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT;
            return none ? Step::done : Step::refused;
        }
        const inet_diag_msg* socket = socketIn(message);
        if (!socket) return Step::more;
        rows.push_back(rowOf(*socket));
        return Step::done;
    });
}

}  // namespace orvix::socket_table
