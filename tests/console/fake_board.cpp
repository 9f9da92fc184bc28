#include "tests/console/fake_board.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "station/link/ssh_frames.h"

namespace orvix::console::testing {

struct FakeBoard::Chan {
    std::uint32_t id = 0;
    int fd = -1;
    std::mutex mu;
    std::condition_variable cv;
    std::uint32_t rxExpected = 1;  // the console's first Data has seq 1
    std::uint32_t txNext = 0;
    std::map<std::uint32_t, Bytes> unacked;
    std::int64_t inflight = 0;
    std::uint32_t window = 0;  // until the console's first Ack
    bool closed = false;
};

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

FakeBoard::FakeBoard(std::uint64_t boardId, std::uint16_t servicePort)
    : boardId_(boardId), servicePort_(servicePort) {
    inThread_ = std::thread([this] { inboundLoop(); });
    outThread_ = std::thread([this] { outboundLoop(); });
    rtxThread_ = std::thread([this] { retransmitLoop(); });
}

FakeBoard::~FakeBoard() { stop(); }

void FakeBoard::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
        stopping_ = true;
        chans_.clear();
        cv_.notify_all();
    }
    for (auto& ch : all_) {
        std::lock_guard<std::mutex> lock(ch->mu);
        ch->closed = true;
        ::shutdown(ch->fd, SHUT_RDWR);
        ch->cv.notify_all();
    }
    inThread_.join();
    outThread_.join();
    rtxThread_.join();
    for (std::thread& t : readers_) t.join();
    for (auto& ch : all_) ::close(ch->fd);
}

bool FakeBoard::sendDatagram(std::uint64_t to, const std::uint8_t* data, std::size_t length) {
    if (to != boardId_ || length < 1 || data[0] != sshStream) return false;
    Bytes frame(data + 1, data + length);
    std::lock_guard<std::mutex> lock(mu_);
    received_.push_back(frame);
    if (lose && lose(frame, true)) return true;
    inbound_.push_back(std::move(frame));
    cv_.notify_all();
    return true;
}

std::vector<Bytes> FakeBoard::received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

void FakeBoard::toConsole(Bytes frame) {
    std::lock_guard<std::mutex> lock(mu_);
    if (lose && lose(frame, false)) return;
    ++outCount_;
    if (swapEvery > 0 && held_.empty() && outCount_ % swapEvery == 0) {
        held_ = std::move(frame);
        return;
    }
    outbound_.push_back(std::move(frame));
    if (!held_.empty()) outbound_.push_back(std::move(held_)), held_.clear();
    cv_.notify_all();
}

void FakeBoard::inboundLoop() {
    for (;;) {
        Bytes frame;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return stopping_ || !inbound_.empty(); });
            if (stopping_) return;
            frame = std::move(inbound_.front());
            inbound_.pop_front();
        }
        handle(frame);
    }
}

void FakeBoard::outboundLoop() {
    for (;;) {
        Bytes frame;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return stopping_ || !outbound_.empty(); });
            if (stopping_) return;
            frame = std::move(outbound_.front());
            outbound_.pop_front();
        }
        const Bytes datagram = sshDatagram(frame);
        if (channels_ != nullptr) channels_->onDatagram(boardId_, datagram.data(), datagram.size());
    }
}

void FakeBoard::retransmitLoop() {
    for (;;) {
        std::vector<std::shared_ptr<Chan>> chans;
        {
            std::unique_lock<std::mutex> lock(mu_);
            if (cv_.wait_for(lock, sshRTO, [this] { return stopping_; })) return;
            for (auto& [id, ch] : chans_) chans.push_back(ch);
        }
        for (auto& ch : chans) {
            std::vector<Bytes> again;
            {
                std::lock_guard<std::mutex> lock(ch->mu);
                for (auto& [seq, f] : ch->unacked) again.push_back(f);
            }
            for (Bytes& f : again) toConsole(std::move(f));
        }
    }
}

void FakeBoard::handle(const Bytes& frame) {
    SshFrame f;
    if (parseSshFrame(frame.data(), frame.size(), f) != SshParse::Ok) return;
    std::shared_ptr<Chan> ch;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = chans_.find(f.id);
        if (it != chans_.end()) ch = it->second;
    }
    switch (f.kind) {
        case sshOpen: {
            if (!answerOpen) return;
            if (!ch) {
                const int fd = connectLoopback(servicePort_);
                if (fd < 0) {
                    toConsole(sshRstFrame(f.id));
                    return;
                }
                ch = std::make_shared<Chan>();
                ch->id = f.id;
                ch->fd = fd;
                std::lock_guard<std::mutex> lock(mu_);
                if (stopping_) {
                    ::close(fd);
                    return;
                }
                chans_[f.id] = ch;
                all_.push_back(ch);
                ++opened_;
                readers_.emplace_back([this, ch] { serviceReader(ch); });
            }
            toConsole(sshOpenOkFrame(f.id, 1, sshBuf));
            return;
        }
        case sshData: {
            if (!ch) return;
            std::unique_lock<std::mutex> lock(ch->mu);
            if (f.number == ch->rxExpected && !ch->closed) {
                ++ch->rxExpected;
                const int fd = ch->fd;
                lock.unlock();
                std::size_t done = 0;
                while (done < f.payloadLength) {
                    const ssize_t n = ::send(fd, f.payload + done, f.payloadLength - done, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    done += static_cast<std::size_t>(n);
                }
                lock.lock();
            }
            const Bytes ack = sshAckFrame(f.id, ch->rxExpected, sshBuf);
            lock.unlock();
            toConsole(ack);
            return;
        }
        case sshAck: {
            if (!ch) return;
            std::lock_guard<std::mutex> lock(ch->mu);
            while (!ch->unacked.empty() && ch->unacked.begin()->first < f.number) {
                const Bytes& u = ch->unacked.begin()->second;
                if (u[0] == sshData) ch->inflight -= static_cast<std::int64_t>(u.size() - sshDataHeaderSize);
                ch->unacked.erase(ch->unacked.begin());
            }
            ch->window = f.window;
            ch->cv.notify_all();
            return;
        }
        case sshPing: {
            if (!ch) return;
            std::uint32_t expected = 0;
            {
                std::lock_guard<std::mutex> lock(ch->mu);
                expected = ch->rxExpected;
            }
            toConsole(sshAckFrame(f.id, expected, sshBuf));
            return;
        }
        case sshRst: {
            if (!ch) return;
            {
                std::lock_guard<std::mutex> lock(mu_);
                chans_.erase(f.id);
            }
            std::lock_guard<std::mutex> lock(ch->mu);
            ch->closed = true;
            ::shutdown(ch->fd, SHUT_RDWR);
            ch->cv.notify_all();
            return;
        }
        default:
            return;
    }
}

void FakeBoard::serviceReader(std::shared_ptr<Chan> ch) {
    std::uint8_t buf[sshChunk];
    for (;;) {
        const ssize_t n = ::recv(ch->fd, buf, sizeof buf, 0);
        std::unique_lock<std::mutex> lock(ch->mu);
        if (ch->closed) break;
        if (n <= 0) {
            const Bytes fin = sshFinFrame(ch->id, ch->txNext);
            ch->unacked[ch->txNext++] = fin;
            lock.unlock();
            toConsole(fin);
            break;
        }
        ch->cv.wait(lock, [&] { return ch->closed || ch->inflight + n <= ch->window; });
        if (ch->closed) break;
        const Bytes data = sshDataFrame(ch->id, ch->txNext, buf, static_cast<std::size_t>(n));
        ch->unacked[ch->txNext++] = data;
        ch->inflight += n;
        lock.unlock();
        toConsole(data);
    }
}

EchoServer::EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptThread_ = std::thread([this] {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::lock_guard<std::mutex> lock(mu_);
            if (stop_) {
                ::close(c);
                return;
            }
            conns_.push_back(c);
            workers_.emplace_back([c] {
                std::uint8_t buf[16384];
                for (;;) {
                    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    ssize_t done = 0;
                    while (done < n) {
                        const ssize_t w = ::send(c, buf + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
                        if (w <= 0) return;
                        done += w;
                    }
                }
                ::shutdown(c, SHUT_WR);
            });
        }
    });
}

EchoServer::~EchoServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptThread_.join();
    ::close(fd_);
    std::lock_guard<std::mutex> lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (std::thread& t : workers_) t.join();
    for (int c : conns_) ::close(c);
}

}  // namespace orvix::console::testing
