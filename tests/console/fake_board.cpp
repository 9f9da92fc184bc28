/*
 * Runs the board's SSH service on two threads and carries frames between it and the console's
 * channels. sendDatagram strips the stream byte and queues the frame, boardLoop feeds it to the
 * service, and the service's answers pass through toConsole to outboundLoop, which hands them to
 * the attached channels. The queues are guarded by mu_ and the service by boardMu_; where both are
 * needed, boardMu_ is taken first. The echo server and the loopback connect give the tests real
 * TCP ends to join.
 */
#include "tests/console/fake_board.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "station/board/ssh_frames.h"

namespace orvix::console::testing {

// The port is in host byte order. The caller owns the returned descriptor and must close it.
int connectLoopback(std::uint16_t port, bool v6) {
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc = -1;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

FakeBoard::FakeBoard(std::uint64_t boardId, std::uint16_t servicePort) : boardId_(boardId) {
    // The first byte of each datagram is the stream byte, dropped so that lose and the queues see
    // bare frames; a datagram with nothing after it is ignored. This may run inside a call into
    // the service with boardMu_ held, so no code here may take boardMu_ while holding mu_.
    service_ = std::make_unique<orvix::test::SshService>(
        "127.0.0.1", servicePort, [this](std::uint64_t, const Bytes& datagram) {
            if (datagram.size() > 1) toConsole(Bytes(datagram.begin() + 1, datagram.end()));
        });
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The threads start last because boardLoop uses service_ and wakeFd_ from its first round.
    boardThread_ = std::thread([this] { boardLoop(); });
    outThread_ = std::thread([this] { outboundLoop(); });
}

FakeBoard::~FakeBoard() { stop(); }

// Can be called again, as the destructor does after an explicit stop: stopping_ makes the later
// call return early. The flag is set under mu_ so that outboundLoop can't miss it between testing
// its condition and going to sleep.
void FakeBoard::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
        stopping_ = true;
        cv_.notify_all();
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    // Joined with mu_ released, since both threads need it to see stopping_. Only then may the
    // service and the descriptor go, as boardLoop uses both.
    boardThread_.join();
    outThread_.join();
    std::lock_guard<std::mutex> lock(boardMu_);
    service_.reset();
    ::close(wakeFd_);
}

bool FakeBoard::sendDatagram(std::uint64_t to, const std::uint8_t* data, std::size_t length) {
    if (to != boardId_ || length < 1 || data[0] != sshStream) return false;
    Bytes frame(data + 1, data + length);
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before lose is asked, so received() also lists frames that are then dropped.
        // lose runs with mu_ held and must not call back into received() or sendDatagram. A lost
        // frame still returns true, as a network gives its sender no sign of loss.
        received_.push_back(frame);
        if (lose && lose(frame, true)) return true;
        inbound_.push_back(std::move(frame));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    return true;
}

std::vector<Bytes> FakeBoard::received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

std::vector<Bytes> FakeBoard::receivedFrom(std::size_t from) const {
    std::lock_guard<std::mutex> lock(mu_);
    // With five frames recorded, from = 3 gives the last two, and from = 5 or more gives none.
    if (from >= received_.size()) return {};
    return {received_.begin() + static_cast<std::ptrdiff_t>(from), received_.end()};
}

int FakeBoard::opened() const {
    std::lock_guard<std::mutex> lock(boardMu_);
    return service_ ? static_cast<int>(service_->opened()) : 0;
}

void FakeBoard::toConsole(Bytes frame) {
    std::lock_guard<std::mutex> lock(mu_);
    if (lose && lose(frame, false)) return;
    ++outCount_;
    // With swapEvery 3, frames 1 2 3 4 leave as 1 2 4 3. Lost frames are not counted. A held frame
    // has no timer: it waits until another frame follows it. An empty held_ means none is held,
    // which works because frames here have at least one byte.
    if (swapEvery > 0 && held_.empty() && outCount_ % swapEvery == 0) {
        held_ = std::move(frame);
        return;
    }
    outbound_.push_back(std::move(frame));
    if (!held_.empty()) {
        outbound_.push_back(std::move(held_));
        held_.clear();
    }
    cv_.notify_all();
}

void FakeBoard::boardLoop() {
    std::vector<orvix::test::WaitItem> waits;
    for (;;) {
        std::deque<Bytes> frames;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) return;
            // Taking the whole queue at once keeps mu_ free while the service works, so senders
            // are not held up.
            frames.swap(inbound_);
        }
        waits.clear();
        {
            std::lock_guard<std::mutex> lock(boardMu_);
            const auto now = std::chrono::steady_clock::now();
            for (const Bytes& f : frames) service_->onFrame(boardId_, f, now);
            service_->tick(now);
            service_->addWaits(waits);
        }
        std::vector<pollfd> fds;
        // The wake descriptor takes slot 0, so waits[i] matches fds[i + 1] below. The poll ends
        // after 20 ms at the latest, which keeps tick running when no traffic comes, and boardMu_
        // is free meanwhile for opened().
        fds.push_back({wakeFd_, POLLIN, 0});
        for (const auto& w : waits) {
            fds.push_back({w.fd, static_cast<short>((w.wantRead ? POLLIN : 0) | (w.wantWrite ? POLLOUT : 0)), 0});
        }
        ::poll(fds.data(), fds.size(), 20);
        if (fds[0].revents & POLLIN) {
            // Reading resets the eventfd's counter; left unread, it would make every later poll
            // return at once.
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
        }
        for (std::size_t i = 0; i < waits.size(); ++i) {
            const short re = fds[i + 1].revents;
            waits[i].readable = (re & POLLIN) != 0;
            waits[i].writable = (re & POLLOUT) != 0;
            waits[i].failed = (re & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        }
        std::lock_guard<std::mutex> lock(boardMu_);
        service_->onWaits(waits, std::chrono::steady_clock::now());
    }
}

void FakeBoard::outboundLoop() {
    for (;;) {
        Bytes frame;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return stopping_ || !outbound_.empty(); });
            // Frames still queued at the stop are dropped.
            if (stopping_) return;
            frame = std::move(outbound_.front());
            outbound_.pop_front();
        }
        // Delivered without mu_, because a reply sent from within onDatagram would need that lock
        // in sendDatagram.
        const Bytes datagram = sshDatagram(frame);
        if (channels_ != nullptr) channels_->onDatagram(boardId_, datagram.data(), datagram.size());
    }
}

EchoServer::EchoServer(bool echo) {
    std::string error;
    // Listening starts before the thread does, so port() is valid as soon as the constructor
    // returns.
    listener_.listen("127.0.0.1", 0, error);
    acceptThread_ = std::thread([this, echo] {
        for (;;) {
            std::string why;
            std::shared_ptr<TcpConnection> c = listener_.accept(why);
            if (!c) return;
            std::lock_guard<std::mutex> lock(mu_);
            conns_.push_back(c);
            // The worker holds its own shared pointer, so the connection outlives the loop's
            // variable.
            workers_.emplace_back([c, echo] {
                std::uint8_t buf[16384];
                std::string err;
                for (long n; (n = c->read(buf, sizeof buf, err)) > 0;) {
                    if (echo && !c->writeAll(buf, static_cast<std::size_t>(n), err)) return;
                }
                c->shutdown();
            });
        }
    });
}

// The order matters: closing the listener ends the accept loop, and after its join no connection
// can be added. Shutting the connections down then releases workers blocked in read, so that their
// joins return.
EchoServer::~EchoServer() {
    listener_.close();
    acceptThread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : conns_) c->shutdown();
    for (std::thread& t : workers_) t.join();
}

}  // namespace orvix::console::testing
