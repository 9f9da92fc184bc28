// The 100 ms pass shared by all channels: timeouts (of the board, and of a
// client that never speaks), retransmission of everything unacknowledged,
// data the window now admits, and keep-alive.
#include <iterator>
#include <vector>

#include "console/ssh_channel.h"
#include "console/ssh_channels.h"
#include "station/board/ssh_frames.h"

namespace orvix::console {
namespace {

// Makes a pass over the live channels about every 100 ms until stopTicks clears the flag. Under
// each channel's mu, tick decides whether it has timed out or which frames to resend or newly
// send, and acts after unlocking, since closeChannel and sendQueued take mu themselves. Its frames
// join the outbox used by the reader and the frame handler, which keeps one send order.
constexpr auto kPass = std::chrono::milliseconds(100);

}  // namespace

void SshChannels::tick() {
    const TimePoint now = clock_();
    std::vector<ChannelPtr> channels;
    {
        std::lock_guard<std::mutex> lock(regMu_);
        channels.reserve(reg_.size());
        for (const auto& entry : reg_) channels.push_back(entry.second);
    }
    for (const ChannelPtr& ch : channels) {
        const char* dead = nullptr;
        bool ping = false;
        bool send = false;
        {
            std::lock_guard<std::mutex> lock(ch->mu);
            if (ch->closed) continue;
            // Data arriving before the OpenOk renews lastRx but does not extend sshOpenTO, which
            // counts from openedAt.
            if ((!ch->openOk && now - ch->openedAt > sshOpenTO) || now - ch->lastRx > sshIdle)
                dead = "борт молчит";
            else if (!ch->clientSpoke && now - ch->openedAt > sshClientSilence)
                dead = "клиент молчит";
            if (!dead) {
                std::vector<Bytes> out;
                // With txBase 3 and txNext 6, frames 3, 4 and 5 are copied and stay in txFrames
                // until acknowledged. They are queued ahead of fresh frames, whose seqs are
                // higher. Fresh frames set txLast too, so they restart the sshRTO wait.
                if (!ch->txFrames.empty() && now - ch->txLast >= sshRTO) {
                    for (auto it = ch->txFrames.lower_bound(ch->txBase);
                         it != ch->txFrames.end() && it->first < ch->txNext; ++it) {
                        out.push_back(it->second);
                    }
                    ch->txLast = now;
                }
                std::vector<Bytes> fresh = flushLocked(*ch, now);
                out.insert(out.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
                send = queueLocked(*ch, std::move(out));
                if (now - ch->lastPing >= sshPingI) {
                    ch->lastPing = now;
                    ping = true;
                }
            }
        }
        if (dead) {
            closeChannel(ch, true, dead);
            continue;
        }
        if (send) sendQueued(*ch);
        if (ping) sendFrame(sshPingFrame(ch->id));
    }
}

void SshChannels::runTicks() {
    std::unique_lock<std::mutex> lock(tickMu_);
    while (ticking_) {
        if (tickWake_.wait_for(lock, kPass, [this] { return !ticking_; })) break;
        // Let go so that stopTicks can take tickMu_ during a pass; the flag is checked again
        // before the next one.
        lock.unlock();
        tick();
        lock.lock();
    }
}

void SshChannels::stopTicks() {
    std::lock_guard<std::mutex> lock(tickMu_);
    ticking_ = false;
    tickWake_.notify_all();
}

}  // namespace orvix::console
