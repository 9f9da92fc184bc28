// The engine's transport over POSIX sockets, poll and an eventfd.
#include "overlay/engine/udp_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvix {

namespace {

// One batch send hands the system at most this many messages, and this
// many datagrams within them.
constexpr std::size_t kMaxMessages = 64;
// Without this bound, 64 messages of 64 datagrams would need 4096 buffer entries on the stack.
constexpr std::size_t kMaxDatagramsPerCall = 256;
// A segmented message holds at most this many datagrams (the limit of the
// oldest kernels that segment) and at most this many bytes, which the
// largest IPv4 or IPv6 datagram carries.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65000;

// Addresses are compared over the whole array, whatever the family. A difference merely ends a run
// in sendItems.
bool sameEndpoint(const Endpoint& a, const Endpoint& b) {
    return a.Fam == b.Fam && a.Port == b.Port && a.IP == b.IP;
}

// Refusals of a segmented send that say the path or the system cannot
// segment (its MTU, no checksum offload, no support), rather than that the
// datagrams were lost.
bool segmentingRefused(int code) {
    // sendItems sends a run again only for these codes; after any other error the run counts as
    // lost.
    return code == EINVAL || code == EMSGSIZE || code == EIO || code == EOPNOTSUPP || code == ENOPROTOOPT;
}

sockaddr_in toSockaddr(const Endpoint& ep) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ep.Port);
    // Address bytes are already in network order in an Endpoint, so they are copied as they stand;
    // only the port is swapped.
    std::memcpy(&sa.sin_addr.s_addr, ep.IP.data(), 4);
    return sa;
}

// On a dual-stack socket an IPv4 endpoint goes out in the IPv4-mapped form.
sockaddr_in6 toSockaddr6(const Endpoint& ep) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(ep.Port);
    if (ep.Fam == FamIPv6) {
        std::memcpy(sa.sin6_addr.s6_addr, ep.IP.data(), 16);
    } else {
        sa.sin6_addr.s6_addr[10] = 0xff;
        sa.sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(sa.sin6_addr.s6_addr + 12, ep.IP.data(), 4);
    }
    return sa;
}

Endpoint fromSockaddr(const sockaddr_in& sa) {
    return endpointFromUdp(reinterpret_cast<const std::uint8_t*>(&sa.sin_addr.s_addr), 4,
                           ntohs(sa.sin_port));
}

Endpoint fromSockaddr(const sockaddr_storage& ss) {
    // A dual-stack socket reports its senders as AF_INET6, IPv4 ones included; endpointFromUdp
    // turns those back into family 4.
    if (ss.ss_family == AF_INET6) {
        const auto& sa = reinterpret_cast<const sockaddr_in6&>(ss);
        return endpointFromUdp(sa.sin6_addr.s6_addr, 16, ntohs(sa.sin6_port));
    }
    return fromSockaddr(reinterpret_cast<const sockaddr_in&>(ss));
}

}  // namespace

Endpoint endpointFromUdp(const std::uint8_t* ip, std::size_t length, std::uint16_t port) {
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    Endpoint ep;
    ep.Fam = FamIPv4;
    ep.Port = port;
    if (length == 4) {
        std::memcpy(ep.IP.data(), ip, 4);
    } else if (length == 16 && std::memcmp(ip, kMapped, sizeof kMapped) == 0) {
        // The mapped form has to be tested before the general 16-byte case. That way an IPv4
        // sender gets the same endpoint on either kind of socket.
        std::memcpy(ep.IP.data(), ip + 12, 4);
    } else if (length == 16) {
        ep.Fam = FamIPv6;
        std::memcpy(ep.IP.data(), ip, 16);
    }
    return ep;
}

UdpSocket::~UdpSocket() { close(); }

bool UdpSocket::open(bool dualStack) {
    // Opening again drops the earlier socket and the settings learned on it.
    close();
    if (dualStack) {
        fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int off = 0;
        // IPv6-only mode must be off for the socket to carry IPv4 as well. If the option is
        // refused, close() puts fd_ back to -1 and the IPv4 attempt below runs.
        if (fd_ >= 0 && ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) {
            v6_ = true;
        } else {
            close();
        }
    }
    if (fd_ < 0) fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // A kernel that knows the option segments; one that does not would
    // send a run as one large datagram, so it is never asked to.
    const int noDefault = 0;
    // Size 0 sets no default segment size, so plain sends stay whole; sendItems names the size in
    // each segmented message. The call's success alone is the test for support.
    segmenting_ = ::setsockopt(fd_, SOL_UDP, UDP_SEGMENT, &noDefault, sizeof noDefault) == 0;
    return true;
}

bool UdpSocket::bindAny() {
    if (fd_ < 0) return false;
    // The address family must match the socket's. The IPv6 port is left at zero by the
    // initializer, which asks the system to pick one.
    if (v6_) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = in6addr_any;
        return ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = 0;
    return ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

void UdpSocket::setReceiveBuffer(int bytes) {
    if (fd_ < 0) return;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void UdpSocket::receiveRunsTogether() {
    // A refusal of the option is ignored: datagrams then arrive singly and receiveBatch reports
    // segment equal to length.
    if (fd_ < 0) return;
    const int on = 1;
    (void)::setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on);
}

std::uint16_t UdpSocket::localPort() const {
    if (fd_ < 0) return 0;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // A socket not yet bound has port 0, the same answer as a closed one. Tunnel mode keeps this
    // port to recognise the engine's own packets, and 0 turns that check off.
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    return fromSockaddr(ss).Port;
}

UdpSocket::RecvResult UdpSocket::receive(std::uint8_t* buf, std::size_t capacity,
                                         std::size_t& length, Endpoint& sender,
                                         int& errorCode) {
    sockaddr_storage from{};
    for (;;) {
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, capacity, 0, reinterpret_cast<sockaddr*>(&from),
                               &fromLen);
        // Zero is a valid result here: an empty UDP datagram is still a datagram. Length and
        // sender are written only on this branch.
        if (n >= 0) {
            length = static_cast<std::size_t>(n);
            sender = fromSockaddr(from);
            return RecvResult::Datagram;
        }
        // A signal that interrupts the call is no failure, so the read is tried again.
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return RecvResult::WouldBlock;
        errorCode = errno;
        return RecvResult::Error;
    }
}

UdpSocket::RecvResult UdpSocket::receiveBatch(std::uint8_t* buf, std::size_t capacity,
                                              std::size_t slots, Received* out,
                                              std::size_t& count, int& errorCode) {
    count = 0;
    constexpr std::size_t kMaxSlots = 64;
    // A caller may ask for more slots, but one call fills at most 64, the size of the arrays
    // below.
    slots = std::min(slots, kMaxSlots);
    mmsghdr msgs[kMaxSlots];
    iovec iov[kMaxSlots];
    sockaddr_storage from[kMaxSlots];
    // The system writes cmsghdr records into these bytes, so they need that type's alignment. Each
    // slot has room for the one int that UDP_GRO reports.
    alignas(cmsghdr) std::uint8_t control[kMaxSlots][CMSG_SPACE(sizeof(int))];
    for (std::size_t i = 0; i < slots; ++i) {
        // Slot i starts at i * capacity, so buf must hold slots * capacity bytes.
        iov[i] = iovec{buf + i * capacity, capacity};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = control[i];
        msgs[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    for (;;) {
        const int n = ::recvmmsg(fd_, msgs, static_cast<unsigned>(slots), 0, nullptr);
        if (n > 0) {
            count = static_cast<std::size_t>(n);
            for (std::size_t i = 0; i < count; ++i) {
                std::size_t length = msgs[i].msg_len;
                // Without a GRO record the slot is one datagram. With one, 3000 bytes at a size of
                // 1200 mean datagrams of 1200, 1200 and 600.
                std::size_t segment = length;
                for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm;
                     cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
                    if (cm->cmsg_level != SOL_UDP || cm->cmsg_type != UDP_GRO) continue;
                    int size = 0;
                    std::memcpy(&size, CMSG_DATA(cm), sizeof size);
                    if (size > 0) segment = static_cast<std::size_t>(size);
                }
                // A run cut short by the slot keeps only its whole datagrams.
                if (segment < length && (msgs[i].msg_hdr.msg_flags & MSG_TRUNC))
                    length -= length % segment;
                out[i].length = length;
                // A reported size above the length is brought down to it, so segment never exceeds
                // what the slot holds.
                out[i].segment = std::min(segment, length);
                out[i].sender = fromSockaddr(from[i]);
            }
            return RecvResult::Datagram;
        }
        if (n == 0) return RecvResult::WouldBlock;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return RecvResult::WouldBlock;
        errorCode = errno;
        return RecvResult::Error;
    }
}

void UdpSocket::sendTo(const Endpoint& to, const std::uint8_t* data, std::size_t length) {
    if (fd_ < 0) return;
    // An IPv6 socket needs an IPv6 address structure even for an IPv4 target, hence the mapped
    // form.
    if (v6_) {
        const sockaddr_in6 sa = toSockaddr6(to);
        (void)::sendto(fd_, data, length, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        return;
    }
    // toSockaddr copies only four bytes, so an IPv6 endpoint would turn into an unrelated IPv4
    // address.
    if (to.Fam != FamIPv4) return;
    const sockaddr_in sa = toSockaddr(to);
    (void)::sendto(fd_, data, length, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

void UdpSocket::sendBatch(const Outgoing* items, std::size_t count) { sendItems(items, count, true); }

// Works in rounds: gather items into messages until a limit is reached, hand them to the system,
// then go on with the rest. With segment false every message holds one datagram, which is how a
// refused run is sent again.
void UdpSocket::sendItems(const Outgoing* items, std::size_t count, bool segment) {
    if (fd_ < 0) return;
    // Message m holds the datagrams first[m] .. first[m] + datagrams[m] - 1
    // of items, one buffer each; a message of more than one is segmented
    // at the size of its first.
    mmsghdr msgs[kMaxMessages];
    iovec iov[kMaxDatagramsPerCall];
    // The messages only point at these addresses, buffers and control records, so the arrays must
    // live until the round has been sent.
    sockaddr_in6 to6[kMaxMessages];
    sockaddr_in to4[kMaxMessages];
    alignas(cmsghdr) std::uint8_t control[kMaxMessages][CMSG_SPACE(sizeof(std::uint16_t))];
    std::size_t first[kMaxMessages];
    std::size_t datagrams[kMaxMessages];
    std::size_t next = 0;
    while (next < count) {
        std::size_t messages = 0;
        std::size_t buffers = 0;
        while (next < count && messages < kMaxMessages && buffers < kMaxDatagramsPerCall) {
            const Outgoing& head = items[next];
            // Such an item takes no message slot. If nothing else is left, the round has no
            // messages and the send loop does not run.
            if (!v6_ && head.to.Fam != FamIPv4) {
                ++next;
                continue;
            }
            // The run: datagrams of the head's size to its endpoint, and at
            // most one shorter (not empty) one that ends it.
            std::size_t run = 1;
            std::size_t bytes = head.length;
            // The segment size travels as 16 bits, hence the 0xffff limit. After a refusal at 1400
            // bytes, heads of 1400 or more go singly while 1300 may still run.
            const bool mayRun = segment && segmenting_ && head.length > 0 &&
                                head.length <= 0xffff &&
                                (segmentRefusedFrom_ == 0 || head.length < segmentRefusedFrom_);
            while (mayRun && next + run < count && run < kMaxSegments &&
                   buffers + run < kMaxDatagramsPerCall) {
                const Outgoing& item = items[next + run];
                // An empty datagram would vanish inside joined bytes, and a longer one would be
                // cut in two. The byte limit can end a run before the count does: at 1400 bytes
                // each, 46 datagrams make 64400 and a 47th would pass 65000.
                if (!sameEndpoint(item.to, head.to) || item.length == 0 || item.length > head.length ||
                    bytes + item.length > kMaxSegmentedBytes)
                    break;
                bytes += item.length;
                ++run;
                // Cutting happens at a fixed size, so only the last piece may be short. Lengths
                // 1200, 1200, 500, 1200 give a run of three, and the fourth starts the next.
                if (item.length < head.length) break;
            }
            mmsghdr& msg = msgs[messages];
            msg = mmsghdr{};
            for (std::size_t i = 0; i < run; ++i)
                iov[buffers + i] = iovec{const_cast<std::uint8_t*>(items[next + i].data), items[next + i].length};
            msg.msg_hdr.msg_iov = &iov[buffers];
            msg.msg_hdr.msg_iovlen = run;
            if (v6_) {
                to6[messages] = toSockaddr6(head.to);
                msg.msg_hdr.msg_name = &to6[messages];
                msg.msg_hdr.msg_namelen = sizeof to6[messages];
            } else {
                to4[messages] = toSockaddr(head.to);
                msg.msg_hdr.msg_name = &to4[messages];
                msg.msg_hdr.msg_namelen = sizeof to4[messages];
            }
            // A single datagram carries no control record and leaves as an ordinary send.
            if (run > 1) {
                msg.msg_hdr.msg_control = control[messages];
                msg.msg_hdr.msg_controllen = sizeof control[messages];
                cmsghdr* cm = CMSG_FIRSTHDR(&msg.msg_hdr);
                cm->cmsg_level = SOL_UDP;
                cm->cmsg_type = UDP_SEGMENT;
                cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                const auto size = static_cast<std::uint16_t>(head.length);
                std::memcpy(CMSG_DATA(cm), &size, sizeof size);
            }
            // Remembered so that a refused message can be traced back to its items.
            first[messages] = next;
            datagrams[messages] = run;
            ++messages;
            buffers += run;
            next += run;
        }
        // A message the system refuses is passed over, as one sendTo would
        // have lost it, and the rest of the batch still goes; a run the
        // system cannot segment goes again datagram by datagram.
        std::size_t sent = 0;
        while (sent < messages) {
            // The call stops at the first message that fails and returns how many went before it.
            // An error is returned only when the very first fails, so errno speaks of msgs[sent].
            const int n = ::sendmmsg(fd_, msgs + sent, static_cast<unsigned>(messages - sent), 0);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // A return of 0 sets no errno, so it counts as no segmenting refusal and the message
            // is passed over; the loop still moves on.
            const int code = n < 0 ? errno : 0;
            if (datagrams[sent] > 1 && segmentingRefused(code)) {
                const std::size_t size = items[first[sent]].length;
                // These two codes depend on the size, so only runs of that size or more are given
                // up, and the smallest refused size is kept. The others turn segmenting off
                // altogether. Either holds for every endpoint until close().
                if (code == EINVAL || code == EMSGSIZE) {
                    segmentRefusedFrom_ = segmentRefusedFrom_ == 0 ? size : std::min(segmentRefusedFrom_, size);
                } else {
                    segmenting_ = false;
                }
                // The nested call builds no runs, so it cannot reach this branch again and the
                // recursion ends one level down.
                sendItems(items + first[sent], datagrams[sent], false);
            }
            ++sent;
        }
    }
}

void UdpSocket::close() {
    // Calling this twice is harmless, since fd_ is -1 after the first. open() and the destructor
    // rely on that.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    v6_ = false;
    segmenting_ = false;
    segmentRefusedFrom_ = 0;
}

// If no eventfd can be had, fd_ stays negative: raise and clear do nothing, and waitForInput
// leaves the signal out.
WakeSignal::WakeSignal() { fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

WakeSignal::~WakeSignal() {
    if (fd_ >= 0) ::close(fd_);
}

void WakeSignal::raise() {
    if (fd_ < 0) return;
    // The eventfd adds up what is written, so several raises before a clear still make one
    // wake-up.
    std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
}

void WakeSignal::clear() {
    if (fd_ < 0) return;
    // One read takes the whole count back to zero. The descriptor is non-blocking, so clearing a
    // signal that is not raised returns at once.
    std::uint64_t value = 0;
    (void)!::read(fd_, &value, sizeof value);
}

WaitResult waitForInput(const UdpSocket& sock, const WakeSignal& wake, int timeoutMs) {
    return waitForInput(sock, wake, -1, timeoutMs);
}

WaitResult waitForInput(const UdpSocket& sock, const WakeSignal& wake, int extraFd,
                        int timeoutMs, bool* woken) {
    // Set first, so that a timeout or a failed poll also reports no signal.
    if (woken) *woken = false;
    pollfd fds[3] = {};
    nfds_t count = 0;
    // Closed descriptors are left out, so places in the array shift: without socket and extra
    // descriptor, the signal sits at index 0. The indexes keep track, with -1 for absent.
    int sockIndex = -1;
    if (sock.fd() >= 0) {
        sockIndex = static_cast<int>(count);
        fds[count++] = pollfd{sock.fd(), POLLIN, 0};
    }
    int extraIndex = -1;
    if (extraFd >= 0) {
        extraIndex = static_cast<int>(count);
        fds[count++] = pollfd{extraFd, POLLIN, 0};
    }
    int wakeIndex = -1;
    if (wake.fd() >= 0) {
        wakeIndex = static_cast<int>(count);
        fds[count++] = pollfd{wake.fd(), POLLIN, 0};
    }
    int rc = ::poll(fds, count, timeoutMs);
    // A poll interrupted by a signal handler ends here too; it is not started again.
    if (rc < 0) return WaitResult::Failed;
    if (rc == 0) return WaitResult::TimedOut;
    // Worked out before the inputs are looked at, so the caller learns of the signal even when the
    // result is Readable.
    const bool raised = wakeIndex >= 0 && (fds[wakeIndex].revents & POLLIN);
    if (woken) *woken = raised;
    for (int index : {sockIndex, extraIndex}) {
        // An error on an input counts as readable, so the caller's next receive fetches it and
        // clears the condition.
        if (index >= 0 && (fds[index].revents & (POLLIN | POLLERR))) return WaitResult::Readable;
    }
    if (raised) return WaitResult::Woken;
    return WaitResult::Failed;
}

bool resolveIpv4(const std::string& host, std::uint16_t port, Endpoint& out) {
    addrinfo hints{};
    // The hints keep the answers to IPv4 datagram addresses. The lookup blocks the calling thread
    // until the resolver answers or gives up.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* answer = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &answer) != 0 || !answer)
        return false;
    // out is written only on success, so a failed lookup leaves the caller's endpoint as it was.
    bool ok = false;
    if (answer->ai_family == AF_INET && answer->ai_addrlen >= sizeof(sockaddr_in)) {
        sockaddr_in sa{};
        std::memcpy(&sa, answer->ai_addr, sizeof sa);
        out = fromSockaddr(sa);
        out.Port = port;
        ok = true;
    }
    ::freeaddrinfo(answer);
    return ok;
}

}  // namespace orvix
