// The bridge's socket and thread over the Linux socket API: recvmsg with
// IP_PKTINFO tells the interface a datagram came in on, poll with an
// eventfd ends the thread.
#include "station/link/control_bridge.h"

#include <QDateTime>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <type_traits>
#include <vector>

#include "station/base/log_categories.h"
#include "station/base/orvix_log.h"
#include "station/base/realtime_thread.h"

namespace {

// A bridge port gets the boards' control datagrams while it has sent
// something this recently.
constexpr qint64 kBridgePortFreshMs = 15000;
// At most one line about refused senders this often.
constexpr qint64 kRefusedLogEveryMs = 10000;
// Larger than the biggest UDP payload over IPv4 (65507 bytes), so recvmsg never has to cut a
// datagram short.
constexpr std::size_t kBridgeMaxDatagram = 65536;

QString bridgeHexId(quint64 id) { return QString::number(id, 16); }

QString bridgeIpv4Text(quint32 hostOrder) {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(hostOrder >> 24)
        .arg((hostOrder >> 16) & 0xFF)
        .arg((hostOrder >> 8) & 0xFF)
        .arg(hostOrder & 0xFF);
}

// Times the refusal log from the steady clock, so that a change of the system time can neither
// silence it nor make it chatter.
qint64 bridgeMonotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The index of the loopback interface, 0 when none is found.
int loopbackInterfaceIndex() {
    ifaddrs* list = nullptr;
    // Stays 0 when getifaddrs fails or lists no loopback; serve() takes 0 as unknown and then goes
    // by the sender address alone.
    int index = 0;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i && index == 0; i = i->ifa_next)
            if (i->ifa_name && (i->ifa_flags & IFF_LOOPBACK)) index = static_cast<int>(if_nametoindex(i->ifa_name));
        freeifaddrs(list);
    }
    return index;
}

}  // namespace

ControlBridge::ControlBridge() = default;

// The thread must be joined before the members go: destroying a joinable std::thread ends the
// program.
ControlBridge::~ControlBridge() { stop(); }

// Stops a running bridge first, since assigning to a joinable std::thread would end the program.
// The members that run() reads without a lock are all set before the thread is created, and a
// failure leaves the bridge stopped.
bool ControlBridge::start(quint16 port, Forward forward, QString& error) {
    stop();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // No SO_REUSEADDR: no other program may share the port and read what
    // the boards send to the station's clients.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The text is taken before close(), which may change errno.
        error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return false;
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return false;
    }
    // Set only once both descriptors exist, so running() does not turn true for a start that
    // failed.
    fd_ = fd;
    loopbackIndex_ = loopbackInterfaceIndex();
    forward_ = std::move(forward);
    // An earlier stop() leaves the flag set, and run() would then return at once.
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

// May be called repeatedly or on a bridge that never started. It waits for a forward_ call in
// progress to return, and must not be called from the bridge's own thread, which cannot join
// itself.
void ControlBridge::stop() {
    if (thread_.joinable()) {
        // Set before the wake-up, so that the thread finds it true when poll returns.
        stopping_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t w = ::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    // Closed only after the join; otherwise the thread could poll or read a descriptor number
    // already reused for something else.
    if (fd_ >= 0) ::close(fd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    fd_ = -1;
    wakeFd_ = -1;
    forward_ = nullptr;
    // Taken after the join: serve() needs this mutex, and holding it while waiting for the thread
    // would deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    portLastSeen_.clear();
}

void ControlBridge::run() {
    // The RC packets pass through this thread on their way to the engine.
    raiseRealtimeThread(QStringLiteral("control bridge"));
    std::vector<char> buffer(kBridgeMaxDatagram);
    // The kernel writes cmsghdr records into this array, so it needs their alignment.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    while (!stopping_) {
        // Waits without a timeout, so an idle bridge uses no CPU and only a datagram or the
        // eventfd wakes it.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (stopping_) break;
        // Drains the socket before polling again, so a burst of datagrams costs one poll.
        for (;;) {
            sockaddr_in sender{};
            iovec iov{buffer.data(), buffer.size()};
            // Built afresh for each datagram, because recvmsg overwrites the name and control
            // lengths with what it received.
            msghdr message{};
            message.msg_name = &sender;
            message.msg_namelen = sizeof sender;
            message.msg_iov = &iov;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
            // An empty queue (EAGAIN) ends the drain here. An empty datagram gives n = 0 and is
            // still served.
            if (n < 0) break;
            // Without a packet info record this stays 0, which serve() refuses whenever the
            // loopback index is known.
            int interfaceIndex = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    interfaceIndex = info.ipi_ifindex;
                }
            serve(QByteArray(buffer.data(), static_cast<qsizetype>(n)), ntohl(sender.sin_addr.s_addr),
                  ntohs(sender.sin_port), interfaceIndex);
        }
    }
}

// Decides on one datagram: check its origin, look up the port's board, then forward it. Address
// and port come in host byte order, as INADDR_LOOPBACK is.
void ControlBridge::serve(const QByteArray& data, quint32 senderAddress, quint16 senderPort, int interfaceIndex) {
    // 127.0.0.1 exactly, come in over the loopback: a LAN host with
    // route_localnet can put other 127/8 sources, or even this one, on
    // its own interface.
    if (senderAddress != INADDR_LOOPBACK || (loopbackIndex_ != 0 && interfaceIndex != loopbackIndex_)) {
        noteRefused(senderAddress, senderPort);
        return;
    }
    quint64 target = 0;
    bool registered = false;
    {
        // Held for the lookup only. forward_ may block, and calling it under the mutex would hold
        // up fanOut() and the registration calls on other threads.
        std::lock_guard<std::mutex> lock(mu_);
        const auto mapped = senderTargets_.constFind(senderPort);
        registered = mapped != senderTargets_.constEnd() || clients_.contains(senderPort);
        if (registered) {
            // Noted even when no board is known yet, so the port already counts as fresh once a
            // board becomes active.
            portLastSeen_.insert(senderPort, clock_ ? clock_() : QDateTime::currentMSecsSinceEpoch());
            target = mapped != senderTargets_.constEnd() ? mapped.value() : activePeer_;
        }
    }
    if (!registered) {
        noteRefused(senderAddress, senderPort);
        return;
    }
    if (diagVerbose())
        orvLog(QStringLiteral("ctl IN %1B from %2:%3").arg(data.size()).arg(bridgeIpv4Text(senderAddress)).arg(senderPort));
    // A registered client without a board, as before the first setActivePeer(); its datagram is
    // dropped but not counted as refused.
    if (target == 0) {
        if (diagVerbose()) orvLog(QStringLiteral("ctl SKIP: engine=1 target=0"));
        return;
    }
    forward_(target, data);
    if (diagVerbose()) orvLog(QStringLiteral("dgram SENT %1B to %2").arg(data.size() + 1).arg(bridgeHexId(target)));
}

// Called only from serve(), on the bridge's thread, so the two log fields need no lock; refused_
// is atomic because other threads may read it.
void ControlBridge::noteRefused(quint32 senderAddress, quint16 senderPort) {
    const quint64 total = ++refused_;
    const qint64 nowMs = bridgeMonotonicMs();
    // 0 means nothing was logged yet, so the first refusal is reported at once. With a line at
    // 50000 ms, four more refusals up to 59999 stay silent, and the next at 60000 logs 5.
    if (refusedLogMs_ != 0 && nowMs - refusedLogMs_ < kRefusedLogEveryMs) return;
    orvLog(QStringLiteral("bridge: %1 datagram(s) refused from senders that are not the station's clients (last from %2:%3)")
               .arg(total - refusedLogged_)
               .arg(bridgeIpv4Text(senderAddress))
               .arg(senderPort));
    refusedLogged_ = total;
    refusedLogMs_ = nowMs;
}

// Picks the ports under the mutex and sends after releasing it, so that the bridge thread is not
// kept waiting by system calls.
void ControlBridge::fanOut(quint64 from, const QByteArray& payload) {
    std::vector<quint16> ports;
    {
        std::lock_guard<std::mutex> lock(mu_);
        const qint64 nowMs = clock_ ? clock_() : QDateTime::currentMSecsSinceEpoch();
        for (auto it = portLastSeen_.begin(); it != portLastSeen_.end();) {
            // An age of exactly 15000 ms is still fresh; at 15001 the entry is erased.
            if (nowMs - it.value() > kBridgePortFreshMs) {
                it = portLastSeen_.erase(it);
                continue;
            }
            const auto mapped = senderTargets_.constFind(it.key());
            // A port noted through notePort() but never registered keeps its entry and gets
            // nothing.
            if (mapped == senderTargets_.constEnd() && !clients_.contains(it.key())) {
                ++it;
                continue;
            }
            // The same choice as in serve(), so a board's answers reach the ports whose datagrams
            // go to that board.
            const quint64 board = mapped != senderTargets_.constEnd() ? mapped.value() : activePeer_;
            if (board == from) ports.push_back(it.key());
            ++it;
        }
    }
    // Checked after the loop, so stale ports are dropped even while stopped. fd_ is a plain int
    // outside the mutex, hence the rule about the calling thread.
    if (fd_ < 0) return;
    for (const quint16 port : ports) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed send on the loopback is ignored.
        ::sendto(fd_, payload.constData(), static_cast<std::size_t>(payload.size()), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
}

// The clock is called with mu_ held, so it must not call back into the bridge. An empty one
// selects the system time.
void ControlBridge::setClock(Clock clock) {
    std::lock_guard<std::mutex> lock(mu_);
    clock_ = std::move(clock);
}

void ControlBridge::setActivePeer(quint64 mac) {
    std::lock_guard<std::mutex> lock(mu_);
    activePeer_ = mac;
}

void ControlBridge::addClient(quint16 port) {
    std::lock_guard<std::mutex> lock(mu_);
    clients_.insert(port);
}

// A port that still has a mapping stays registered through it and keeps its last-seen time.
void ControlBridge::removeClient(quint16 port) {
    std::lock_guard<std::mutex> lock(mu_);
    clients_.remove(port);
    if (!senderTargets_.contains(port)) portLastSeen_.remove(port);
}

// With mac 0, a port that was also added through addClient() stays registered, keeps its last-seen
// time and follows the active board again.
void ControlBridge::setSenderTarget(quint16 port, quint64 mac) {
    std::lock_guard<std::mutex> lock(mu_);
    if (mac != 0) {
        senderTargets_.insert(port, mac);
    } else if (senderTargets_.remove(port) && !clients_.contains(port)) {
        portLastSeen_.remove(port);
    }
}

namespace {

// The tests' copies are deep: a shared copy would let the bridge thread's
// next write decide on a reference count it read without ordering.
template <typename Container>
Container deepCopy(const Container& source) {
    Container copy;
    for (auto it = source.cbegin(); it != source.cend(); ++it) {
        // Chosen at compile time, because the iterator of a QSet has no value() and the other
        // branch would not compile for it.
        if constexpr (std::is_same_v<Container, QSet<quint16>>)
            copy.insert(*it);
        else
            copy.insert(it.key(), it.value());
    }
    return copy;
}

}  // namespace

QHash<quint16, qint64> ControlBridge::portLastSeen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return deepCopy(portLastSeen_);
}

void ControlBridge::notePort(quint16 port, qint64 ms) {
    std::lock_guard<std::mutex> lock(mu_);
    portLastSeen_.insert(port, ms);
}

QHash<quint16, quint64> ControlBridge::senderTargets() const {
    std::lock_guard<std::mutex> lock(mu_);
    return deepCopy(senderTargets_);
}

QSet<quint16> ControlBridge::clients() const {
    std::lock_guard<std::mutex> lock(mu_);
    return deepCopy(clients_);
}

// stop() comes before the lock because it takes the same mutex itself; it also clears the
// last-seen times.
void ControlBridge::reset() {
    stop();
    std::lock_guard<std::mutex> lock(mu_);
    clock_ = nullptr;
    activePeer_ = 0;
    clients_.clear();
    senderTargets_.clear();
}
