// Channel lifecycle: accepting, opening, closing, shutdown and sending.
#include "console/ssh_channels.h"

#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "console/log.h"
#include "console/ssh_channel.h"
#include "overlay/protocol/ids.h"
#include "station/board/ssh_frames.h"

namespace orvix::console {

SshChannels::SshChannels(DatagramSender& sender, std::function<std::uint64_t()> boardMac,
                         Clock clock)
    : sender_(sender), boardMac_(std::move(boardMac)), clock_(std::move(clock)), ownUid_(::geteuid()) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

SshChannels::~SshChannels() { shutdown(); }

void SshChannels::acceptLoop(TcpListener& listener) {
    for (;;) {
        std::string error;
        std::unique_ptr<TcpConnection> conn = listener.accept(error);
        if (!conn) {
            bool down = listener.closed();
            {
                std::lock_guard<std::mutex> lock(regMu_);
                down = down || shutDown_;
            }
            if (down) return;
            logLine("⚠️ accept: " + error);
            // A lasting error (no descriptors left) must not spin the loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        adopt(std::move(conn), &listener);
    }
}

std::vector<SshSeat> SshChannels::seatsLocked() const {
    std::vector<SshSeat> out;
    out.reserve(reg_.size());
    // The registry is ordered by id, and ids count up as channels open.
    for (const auto& [id, ch] : reg_) out.push_back({id, ch->uid, ch->clientSpoke.load()});
    return out;
}

std::uint32_t SshChannels::adopt(std::unique_ptr<TcpConnection> connection, const TcpListener* from) {
    const std::uint64_t board = boardMac_();
    if (board == 0) {
        logLine("борт ещё не найден в сети — соединение отклонено");
        connection->shutdown();
        return 0;
    }
    auto ch = std::make_shared<Channel>();
    ch->conn = std::move(connection);
    ch->uid = ch->conn->clientUid();
    Bytes open;
    {
        std::unique_lock<std::mutex> lock(regMu_);
        // Counted among the waiting own connections from its first wait to
        // its leaving the loop; a waiting one no longer defers to the others.
        bool waiting = false;
        const auto stopWaiting = [&] {
            if (waiting) --ownWaiting_;
            waiting = false;
        };
        for (;;) {
            if (shutDown_ || (from && from->closed())) {
                stopWaiting();
                lock.unlock();
                ch->conn->shutdown();
                return 0;
            }
            const std::vector<SshSeat> live = seatsLocked();
            const SshAdmission verdict = sshAdmit(live, ch->uid, ownUid_, waiting ? 0 : ownWaiting_);
            if (verdict.verdict == SshAdmission::Verdict::refuse) {
                stopWaiting();
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch());
                const std::optional<std::string> line = refusals_.line(ms.count(), ch->uid, verdict.reason, live);
                lock.unlock();
                if (line) logLine(*line);
                ch->conn->shutdown();
                return 0;
            }
            if (verdict.verdict == SshAdmission::Verdict::wait) {
                if (!waiting) ++ownWaiting_;
                waiting = true;
                // Each channel holds a descriptor and two threads: the own
                // user's connection waits in hand for room (looking at the
                // listener now and then, since its closing raises nothing
                // here).
                if (!capLogged_) {
                    capLogged_ = true;
                    lock.unlock();
                    logLine(fmt::format("каналов {} — новые соединения ждут, пока не закроется какой-нибудь канал",
                                        sshMaxChannels));
                    lock.lock();
                    continue;
                }
                roomFreed_.wait_for(lock, std::chrono::milliseconds(100));
                continue;
            }
            stopWaiting();
            if (verdict.evict != 0) {
                const ChannelPtr other = reg_.at(verdict.evict);
                lock.unlock();
                logLine(fmt::format("каналов {} — канал {} ({}) уступает место соединению пользователя консоли",
                                    sshMaxChannels, other->id, sshUserText(other->uid)));
                closeChannel(other, true, "уступил место пользователю консоли");
                lock.lock();
                continue;
            }
            break;
        }
        const TimePoint now = clock_();
        ch->txLast = ch->lastRx = ch->lastPing = ch->openedAt = now;
        // After a wrap of the id space an id still in use is passed over.
        do {
            ch->id = nextChID_;
            nextChID_ = nextChID_ == 0xFFFFFFFFu ? 1 : nextChID_ + 1;
        } while (reg_.count(ch->id) != 0);
        open = sshOpenFrame(ch->id);
        ch->txFrames[0] = open;
        ch->txNext = 1;
        reg_[ch->id] = ch;
        // Counted before the registry lock is let go, so that a shutdown
        // coming in now waits for this channel's two tasks as well.
        std::lock_guard<std::mutex> tasksLock(tasksMu_);
        tasks_ += 2;
    }
    sendFrame(open);
    logLine(fmt::format("канал {}: клиент {} → борт {}", ch->id, ch->conn->peer(), formatMac(board)));
    startTask([this, ch] { readLoop(ch); });
    startTask([this, ch] { writeLoop(ch); });
    return ch->id;
}

void SshChannels::sendFrame(const Bytes& frame) {
    const std::uint64_t board = boardMac_();
    if (board == 0) return;
    const Bytes datagram = sshDatagram(frame);
    if (!sender_.sendDatagram(board, datagram.data(), datagram.size())) {
        logLine("⚠️ не ушло борту: engine: bad datagram destination");
    }
}

void SshChannels::sendFrames(const std::vector<Bytes>& frames) {
    for (const Bytes& f : frames) sendFrame(f);
}

void SshChannels::closeChannel(const ChannelPtr& ch, bool sendRst, const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(ch->mu);
        if (ch->closed) return;
        ch->closed = true;
        ch->rxReady.notify_all();
        ch->txRoom.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(regMu_);
        auto it = reg_.find(ch->id);
        if (it != reg_.end() && it->second == ch) reg_.erase(it);
        if (reg_.size() < sshMaxChannels) capLogged_ = false;
        roomFreed_.notify_all();
    }
    // Shut down, not closed: the reader blocked on the socket wakes, and
    // the descriptor is released only when the last task lets go of it.
    ch->conn->shutdown();
    if (sendRst) sendFrame(sshRstFrame(ch->id));
    logLine(fmt::format("канал {} закрыт ({})", ch->id, why));
}

void SshChannels::startTask(std::function<void()> task) {
    std::thread([this, task = std::move(task)] {
        task();
        std::lock_guard<std::mutex> lock(tasksMu_);
        if (--tasks_ == 0) tasksDone_.notify_all();
    }).detach();
}

void SshChannels::shutdown() {
    std::map<std::uint32_t, ChannelPtr> live;
    {
        std::lock_guard<std::mutex> lock(regMu_);
        shutDown_ = true;
        live.swap(reg_);
        roomFreed_.notify_all();
    }
    stopTicks();
    for (auto& [id, ch] : live) {
        {
            std::lock_guard<std::mutex> lock(ch->mu);
            if (ch->closed) continue;
            ch->closed = true;
            ch->rxReady.notify_all();
            ch->txRoom.notify_all();
        }
        ch->conn->shutdown();
        sendFrame(sshRstFrame(id));
    }
    // Every task sees `closed` within one of its short sleeps or wakes
    // from its shut-down socket.
    std::unique_lock<std::mutex> lock(tasksMu_);
    tasksDone_.wait(lock, [this] { return tasks_ == 0; });
}

std::size_t SshChannels::liveChannels() const {
    std::lock_guard<std::mutex> lock(regMu_);
    return reg_.size();
}

}  // namespace orvix::console
