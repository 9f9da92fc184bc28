// The proxy's sockets and its one thread: poll on both sockets and a wake
// pipe, each datagram judged once on arrival, delayed ones kept in a queue
// ordered by their release time.
#include "tests/reliability/soak/impairment_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

namespace orvix::test {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in toSockaddr(const Endpoint& ep) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr.s_addr, ep.IP.data(), 4);
    sa.sin_port = htons(ep.Port);
    return sa;
}

Endpoint fromSockaddr(const sockaddr_in& sa) {
    Endpoint ep;
    ep.Fam = FamIPv4;
    std::memcpy(ep.IP.data(), &sa.sin_addr.s_addr, 4);
    ep.Port = ntohs(sa.sin_port);
    return ep;
}

// A non-blocking UDP socket on 127.0.0.1 with room for bursts.
int loopbackSocket(std::string& error) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        error = std::string("bind: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

Endpoint localOf(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return fromSockaddr(sa);
}

// xorshift32: the same choices for the same seed.
std::uint32_t next(std::uint32_t& s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

}  // namespace

ImpairmentProxy::ImpairmentProxy(Impairment impairment) : impairment_(impairment) {}

ImpairmentProxy::~ImpairmentProxy() { stop(); }

bool ImpairmentProxy::start(const Endpoint& target, std::string& error) {
    if (thread_.joinable()) {
        error = "the proxy already runs";
        return false;
    }
    target_ = target;
    front_ = loopbackSocket(error);
    back_ = front_ < 0 ? -1 : loopbackSocket(error);
    if (back_ < 0 || ::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
        if (error.empty()) error = std::string("pipe: ") + std::strerror(errno);
        stop();
        return false;
    }
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void ImpairmentProxy::stop() {
    stop_ = true;
    if (wake_[1] >= 0) {
        const char c = 1;
        (void)!::write(wake_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (int* fd : {&front_, &back_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

Endpoint ImpairmentProxy::front() const { return localOf(front_); }

ProxyCounts ImpairmentProxy::counts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_;
}

void ImpairmentProxy::run() {
    struct Out {
        int fd;
        sockaddr_in to;
        std::vector<std::uint8_t> bytes;
        int dir = 0;
        bool copy = false;  // the second of a duplicated pair
    };
    std::multimap<Clock::time_point, Out> delayed;
    std::optional<Out> held[2];  // one held-back datagram per direction
    std::optional<sockaddr_in> peer;  // the last sender on the front
    std::uint32_t rnd = impairment_.seed ? impairment_.seed : 1;
    const sockaddr_in target = toSockaddr(target_);
    std::vector<std::uint8_t> buf(65536);

    auto sendOut = [&](const Out& o) {
        const bool sent = ::sendto(o.fd, o.bytes.data(), o.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&o.to),
                                   sizeof o.to) >= 0;
        if (sent && forwardObserver_)
            forwardObserver_(o.dir == 0 ? ProxyDirection::toTarget : ProxyDirection::toPeer, o.bytes.data(),
                             o.bytes.size(), o.copy);
        std::lock_guard<std::mutex> lock(mu_);
        ++(sent ? counts_.forwarded : counts_.sendFailures);
    };
    auto chance = [&](unsigned permille) { return permille > 0 && next(rnd) % 1000 < permille; };
    // Judges one datagram: lose, hold, delay or send (once or twice); a
    // held one goes out right after the next one of its direction.
    auto judge = [&](int dir, Out o) {
        ProxyCounts c;
        // The whole verdict first, in the same order of choices as always,
        // so that a seed gives the same run with or without an observer.
        ProxyVerdict v;
        v.lost = chance(impairment_.lossPermille);
        v.heldBack = !v.lost && chance(impairment_.reorderPermille) && !held[dir];
        if (!v.lost && !v.heldBack) {
            v.duplicated = chance(impairment_.duplicatePermille);
            v.delayed = chance(impairment_.delayPermille);
        }
        if (observer_)
            observer_(dir == 0 ? ProxyDirection::toTarget : ProxyDirection::toPeer, o.bytes.data(), o.bytes.size(), v);
        if (v.lost) {
            ++c.lost;
        } else if (v.heldBack) {
            ++c.reordered;
            held[dir] = std::move(o);
        } else {
            const bool twice = v.duplicated;
            c.duplicated += twice;
            if (v.delayed) {
                ++c.delayed;
                const auto us = next(rnd) % (static_cast<std::uint32_t>(impairment_.maxDelay.count()) + 1);
                const auto at = Clock::now() + std::chrono::microseconds(us);
                const auto first = delayed.emplace(at, std::move(o));
                if (twice) {
                    // Equal times keep their order of insertion: the copy goes second.
                    Out copy = first->second;
                    copy.copy = true;
                    delayed.emplace(at, std::move(copy));
                }
            } else {
                sendOut(o);
                if (twice) {
                    o.copy = true;
                    sendOut(o);
                }
            }
            if (held[dir]) {
                sendOut(*held[dir]);
                held[dir].reset();
            }
        }
        std::lock_guard<std::mutex> lock(mu_);
        ++counts_.received;
        counts_.lost += c.lost;
        counts_.reordered += c.reordered;
        counts_.duplicated += c.duplicated;
        counts_.delayed += c.delayed;
    };

    while (!stop_) {
        int timeout = 50;
        if (!delayed.empty()) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(delayed.begin()->first - Clock::now());
            timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(timeout, wait.count())));
        }
        pollfd fds[3] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        ::poll(fds, 3, timeout);
        for (int dir = 0; dir < 2; ++dir) {
            if (!(fds[dir].revents & POLLIN)) continue;
            for (;;) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = ::recvfrom(fds[dir].fd, buf.data(), buf.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0) break;
                Out o{dir == 0 ? back_ : front_, target, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), dir};
                if (dir == 0) {
                    peer = from;
                } else {
                    // Only the target speaks to the back socket, and its
                    // answers need a peer to go to.
                    if (!peer) continue;
                    o.to = *peer;
                }
                judge(dir, std::move(o));
            }
        }
        const auto now = Clock::now();
        while (!delayed.empty() && delayed.begin()->first <= now) {
            sendOut(delayed.begin()->second);
            delayed.erase(delayed.begin());
        }
    }
}

}  // namespace orvix::test
