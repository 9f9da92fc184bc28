// POSIX UDP socket, eventfd and poll under the test peers' socket.
#include "tests/peers/common/peer_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace orvix::test {
namespace {

// Enough random tries that a crowded loopback range still yields an
// address, few enough that a port taken on every address fails quickly.
constexpr int kBindTries = 500;
// Bursts from an engine under test must not be dropped by the kernel.
constexpr int kReceiveBuffer = 1 << 20;
// Datagrams taken from the system by one receive call, each with room for
// the largest datagram; and datagrams put out by one send call.
constexpr std::size_t kReceiveSlots = 16;
constexpr std::size_t kSlotSize = 65535;
constexpr std::size_t kSendBatch = 64;
// Held sends of one size to one address (the last may be shorter) go out
// as one segmented message of at most this many datagrams and bytes, as a
// busy board's burst of Acks does where the system segments.
constexpr std::size_t kMaxSegments = 64;
// Kept below 65507 bytes, the most one UDP datagram over IPv4 can carry; at 1250 bytes each, 52
// datagrams fill a message.
constexpr std::size_t kMaxSegmentedBytes = 65000;
constexpr std::size_t kMaxBuffers = 256;

sockaddr_in toSockaddr(const Endpoint& to) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The address bytes are already in network order and are copied as they stand; only the port
    // needs swapping.
    std::memcpy(&sa.sin_addr.s_addr, to.IP.data(), 4);
    sa.sin_port = htons(to.Port);
    return sa;
}

bool sameEndpoint(const Endpoint& a, const Endpoint& b) {
    return a.Fam == b.Fam && a.Port == b.Port && a.IP == b.IP;
}

Endpoint fromSockaddr(const sockaddr_in& sa) {
    Endpoint ep;
    ep.Fam = FamIPv4;
    std::memcpy(ep.IP.data(), &sa.sin_addr.s_addr, 4);
    ep.Port = ntohs(sa.sin_port);
    return ep;
}

}  // namespace

PeerSocket::~PeerSocket() { close(); }

bool PeerSocket::bind(std::uint32_t address, std::uint16_t port, std::string& error) {
    // Binding again starts afresh: the old descriptors are closed, and unread or held datagrams
    // are dropped.
    close();
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("cannot create the UDP socket: ") + std::strerror(errno);
        return false;
    }
    int buffer = kReceiveBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // A segment size of 0 sets no default for the socket, so the call only finds out whether the
    // system knows the option. Each segmented message later carries its own size.
    const int noDefault = 0;
    segmenting_ = ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &noDefault, sizeof noDefault) == 0;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // The reason is taken from errno before the descriptor is closed, as close may overwrite
        // it.
        error = std::string("cannot bind the UDP socket: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    int wfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wfd < 0) {
        error = std::string("cannot create the wake-up descriptor: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    // The descriptors are stored only once both exist, so a failed bind leaves the object closed.
    fd_ = fd;
    wakeFd_ = wfd;
    return true;
}

bool PeerSocket::bindRandomLoopback(std::uint16_t port, std::uint32_t& address,
                                    std::string& error) {
    std::random_device seed;
    std::mt19937 rng(seed());
    std::uniform_int_distribution<std::uint32_t> octet(1, 254);
    for (int i = 0; i < kBindTries; ++i) {
        std::uint32_t candidate = (127u << 24) | (octet(rng) << 8) | octet(rng);
        std::string why;
        if (bind(candidate, port, why)) {
            address = candidate;
            return true;
        }
        error = why;
    }
    error = "no free loopback address for port " + std::to_string(port) + " (last: " + error + ")";
    return false;
}

void PeerSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    fd_ = -1;
    wakeFd_ = -1;
    // Forgetting the slots and the held sends keeps datagrams of the old socket from showing up on
    // the next one bound.
    taken_ = handedOut_ = 0;
    lastTakeShort_ = false;
    holding_ = false;
    held_.clear();
    heldBytes_.clear();
}

Endpoint PeerSocket::local() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
    return fromSockaddr(sa);
}

bool PeerSocket::wait(std::chrono::milliseconds timeout) {
    std::vector<WaitItem> none;
    return wait(none, timeout);
}

bool PeerSocket::wait(std::vector<WaitItem>& extra, std::chrono::milliseconds timeout) {
    if (fd_ < 0) return false;
    std::vector<pollfd> fds;
    fds.reserve(2 + extra.size());
    // The order matters below: entry 0 is the socket, entry 1 the wake-up descriptor, and extra
    // item i sits at i + 2.
    fds.push_back({fd_, POLLIN, 0});
    fds.push_back({wakeFd_, POLLIN, 0});
    for (const WaitItem& w : extra) {
        short events = 0;
        if (w.wantRead) events |= POLLIN;
        if (w.wantWrite) events |= POLLOUT;
        fds.push_back({w.fd, events, 0});
    }
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    // A timeout, a signal or an error returns before the extra items are written, so they keep the
    // values they came in with.
    if (n <= 0) return false;
    if (fds[1].revents & POLLIN) {
        // One read sets the eventfd counter back to zero, so several wakes end a single wait. Left
        // undrained, it would make each later poll return at once.
        std::uint64_t drained = 0;
        [[maybe_unused]] ssize_t r = ::read(wakeFd_, &drained, sizeof drained);
    }
    for (std::size_t i = 0; i < extra.size(); ++i) {
        const short got = fds[i + 2].revents;
        extra[i].readable = (got & POLLIN) != 0;
        extra[i].writable = (got & POLLOUT) != 0;
        // A hang-up with input still to read does not count as failed yet, so the caller can read
        // the rest first.
        extra[i].failed =
            (got & (POLLERR | POLLNVAL)) != 0 || ((got & POLLHUP) && !(got & POLLIN));
    }
    // A wake or a ready extra descriptor alone gives false; true speaks for this socket only.
    return (fds[0].revents & POLLIN) != 0;
}

void PeerSocket::wake() {
    if (wakeFd_ < 0) return;
    // An eventfd takes an 8-byte number and adds it to its counter. The counter stays readable
    // until drained, which is how a wake sent before the wait still ends it.
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
}

bool PeerSocket::receive(Bytes& buf, Endpoint& from) {
    std::chrono::steady_clock::time_point arrived;
    return receive(buf, from, arrived);
}

bool PeerSocket::receive(Bytes& buf, Endpoint& from, std::chrono::steady_clock::time_point& arrived) {
    if (fd_ < 0) return false;
    if (handedOut_ == taken_) {
        // A short take emptied the socket a moment ago: asking again now
        // would only hear "nothing", so say so once without asking.
        if (lastTakeShort_) {
            lastTakeShort_ = false;
            taken_ = handedOut_ = 0;
            buf.clear();
            return false;
        }
        if (!fill()) {
            buf.clear();
            return false;
        }
    }
    const Slot& slot = slots_[handedOut_];
    // Slots lie at a fixed stride whatever their datagram's length, so slot 2 starts at byte
    // 131070.
    const std::uint8_t* data = slotBytes_.data() + handedOut_ * kSlotSize;
    buf.assign(data, data + slot.length);
    from = slot.from;
    arrived = slot.arrived;
    ++handedOut_;
    return true;
}

// Replaces the contents of all slots, so it may run only once everything taken before has been
// handed out. The socket is non-blocking: with nothing waiting it returns false at once, as it
// does on an error.
bool PeerSocket::fill() {
    // Only the first take allocates, about 1 MiB; later calls find the size already right.
    slotBytes_.resize(kReceiveSlots * kSlotSize);
    slots_.resize(kReceiveSlots);
    mmsghdr msgs[kReceiveSlots];
    iovec iov[kReceiveSlots];
    sockaddr_in from[kReceiveSlots];
    alignas(cmsghdr) char control[kReceiveSlots][CMSG_SPACE(sizeof(timespec))];
    for (std::size_t i = 0; i < kReceiveSlots; ++i) {
        iov[i] = iovec{slotBytes_.data() + i * kSlotSize, kSlotSize};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = control[i];
        msgs[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    int n = -1;
    do {
        n = ::recvmmsg(fd_, msgs, kReceiveSlots, 0, nullptr);
    } while (n < 0 && errno == EINTR);
    // Reset before the result is looked at, so that a failed take leaves no old slot to hand out.
    taken_ = handedOut_ = 0;
    lastTakeShort_ = false;
    if (n <= 0) return false;
    taken_ = static_cast<std::size_t>(n);
    // With 5 datagrams taken, the socket was drained and the next empty receive can answer by
    // itself. With all 16 slots filled more may be waiting, so the system is asked again.
    lastTakeShort_ = taken_ < kReceiveSlots;
    // The kernel stamps on the wall clock; both clocks are read together
    // once, so a stamp moves to the steady clock within a microsecond.
    const auto steadyNow = std::chrono::steady_clock::now();
    timespec wallNow{};
    ::clock_gettime(CLOCK_REALTIME, &wallNow);
    for (std::size_t i = 0; i < taken_; ++i) {
        slots_[i].length = msgs[i].msg_len;
        slots_[i].from = fromSockaddr(from[i]);
        // Stands when the datagram carries no timestamp; the loop below overwrites it when one is
        // found.
        slots_[i].arrived = steadyNow;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            // The nanosecond part may be negative and the sum still comes out right: from 9 s
            // 999999900 ns to 10 s 100 ns is 1000000000 - 999999800 = 200 ns.
            const std::int64_t ago = (std::int64_t(wallNow.tv_sec) - stamp.tv_sec) * 1'000'000'000 +
                                     (std::int64_t(wallNow.tv_nsec) - stamp.tv_nsec);
            slots_[i].arrived = steadyNow - std::chrono::nanoseconds(ago);
        }
    }
    return true;
}

void PeerSocket::sendTo(const Endpoint& to, const Bytes& bytes) {
    if (fd_ < 0 || bytes.empty() || to.Fam != FamIPv4 || !to.isValid()) return;
    if (!holding_) {
        // A lone send takes the same path as a batch, as one item at offset 0 of the caller's own
        // bytes, with no copy.
        const Held one{to, 0, bytes.size()};
        sendNow(&one, 1, bytes.data());
        return;
    }
    // An offset is kept and not a pointer, because heldBytes_ may move as it grows.
    held_.push_back(Held{to, heldBytes_.size(), bytes.size()});
    heldBytes_.insert(heldBytes_.end(), bytes.begin(), bytes.end());
    // A full batch goes out early while holding stays on, so a long pass leaves in several
    // batches, still in order.
    if (held_.size() >= kSendBatch) flushHeld();
}

void PeerSocket::holdSends() { holding_ = true; }

void PeerSocket::sendHeld() {
    holding_ = false;
    flushHeld();
}

void PeerSocket::flushHeld() {
    if (!held_.empty()) sendNow(held_.data(), held_.size(), heldBytes_.data());
    held_.clear();
    heldBytes_.clear();
}

// Packs the items into messages, one per run of datagrams that can be segmented together, then
// hands the messages to the system. Each item's offset counts from base, which must stay valid
// until the call returns.
void PeerSocket::sendNow(const Held* items, std::size_t count, const std::uint8_t* base) {
    mmsghdr msgs[kSendBatch];
    iovec iov[kMaxBuffers];
    sockaddr_in to[kSendBatch];
    alignas(cmsghdr) std::uint8_t control[kSendBatch][CMSG_SPACE(sizeof(std::uint16_t))];
    std::size_t next = 0;
    while (next < count) {
        std::size_t slots = 0;
        std::size_t buffers = 0;
        for (; next < count && slots < kSendBatch && buffers < kMaxBuffers; ++slots) {
            const Held& head = items[next];
            std::size_t run = 1;
            std::size_t bytes = head.length;
            // The segment size travels in 16 bits, hence the limit on the head's length. Without
            // system support the loop is skipped and each datagram becomes a message of its own.
            while (segmenting_ && head.length <= 0xffff && next + run < count && run < kMaxSegments &&
                   buffers + run < kMaxBuffers) {
                const Held& item = items[next + run];
                // A run may only continue with the same receiver and no longer datagram, as the
                // system cuts the message into pieces of the head's length.
                if (!sameEndpoint(item.to, head.to) || item.length > head.length ||
                    bytes + item.length > kMaxSegmentedBytes)
                    break;
                bytes += item.length;
                ++run;
                // Only the last piece may be short, so a shorter datagram closes the run: 50 of 66
                // bytes and one of 30 make one message of 3330 bytes.
                if (item.length < head.length) break;
            }
            for (std::size_t i = 0; i < run; ++i)
                iov[buffers + i] = iovec{const_cast<std::uint8_t*>(base + items[next + i].offset), items[next + i].length};
            // The address, buffers and control data stay in these arrays, because the message only
            // points at them until it is sent.
            to[slots] = toSockaddr(head.to);
            msgs[slots] = mmsghdr{};
            msgs[slots].msg_hdr.msg_name = &to[slots];
            msgs[slots].msg_hdr.msg_namelen = sizeof to[slots];
            msgs[slots].msg_hdr.msg_iov = &iov[buffers];
            msgs[slots].msg_hdr.msg_iovlen = run;
            if (run > 1) {
                msgs[slots].msg_hdr.msg_control = control[slots];
                msgs[slots].msg_hdr.msg_controllen = sizeof control[slots];
                cmsghdr* cm = CMSG_FIRSTHDR(&msgs[slots].msg_hdr);
                cm->cmsg_level = SOL_UDP;
                cm->cmsg_type = UDP_SEGMENT;
                cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                const auto size = static_cast<std::uint16_t>(head.length);
                std::memcpy(CMSG_DATA(cm), &size, sizeof size);
            }
            buffers += run;
            next += run;
        }
        // A datagram the system refuses is passed over, as a lone send
        // would have lost it; a run the path cannot segment (its MTU) goes
        // again datagram by datagram.
        std::size_t sent = 0;
        while (sent < slots) {
            // The system stops at the first message it refuses and reports how many went before
            // it. The error itself shows only on the next call, which starts with the refused
            // message.
            const int n = ::sendmmsg(fd_, msgs + sent, static_cast<unsigned>(slots - sent), 0);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            const msghdr& refused = msgs[sent].msg_hdr;
            // With EAGAIN or ENOBUFS the system has no room for now, so the run is given up and
            // not retried in pieces.
            if (refused.msg_iovlen > 1 && errno != EAGAIN && errno != ENOBUFS) {
                for (std::size_t i = 0; i < refused.msg_iovlen; ++i)
                    (void)::sendto(fd_, refused.msg_iov[i].iov_base, refused.msg_iov[i].iov_len, 0,
                                   static_cast<const sockaddr*>(refused.msg_name), refused.msg_namelen);
            }
            // Stepping past the refused message keeps the loop moving, so one bad receiver cannot
            // hold up the messages behind it.
            ++sent;
        }
    }
}

}  // namespace orvix::test
