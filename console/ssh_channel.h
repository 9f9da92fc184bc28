// The record of one console SSH channel and the helpers that every task of
// the channel engine shares. Internal to the channel engine.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "console/ssh_channels.h"
#include "console/tcp.h"
#include "overlay/protocol/bytes.h"

namespace orvix::console {

// Bytes taken from the front and added at the back, without moving the
// rest on every take.
class ByteQueue {
public:
    std::size_t size() const { return data_.size() - head_; }
    bool empty() const { return size() == 0; }
    const std::uint8_t* front() const { return data_.data() + head_; }
    void append(const std::uint8_t* p, std::size_t n) { data_.insert(data_.end(), p, p + n); }
    void drop(std::size_t n);

private:
    Bytes data_;
    std::size_t head_ = 0;
};

using TimePoint = std::chrono::steady_clock::time_point;

struct SshChannels::Channel {
    std::uint32_t id = 0;
    std::shared_ptr<TcpConnection> conn;
    // The client's user, none when it was not found; set before the
    // channel is registered.
    std::optional<std::uint32_t> uid;
    // The client has sent a byte; read by admission under the registry
    // lock, which never takes mu.
    std::atomic<bool> clientSpoke{false};
    // Held from reading the next expected seq for an Ack until that Ack is
    // handed to the sender, by the frame handler and the writer alike, so
    // that the channel's Acks leave with never a lower seq than an earlier
    // one. Taken before mu, never while mu is held.
    std::mutex ackMu;
    std::mutex mu;  // guards every field below
    std::uint32_t expected = 0;
    ByteQueue rxQ;
    bool finRx = false;
    std::uint32_t txBase = 0;
    std::uint32_t txNext = 0;
    std::map<std::uint32_t, Bytes> txFrames;
    std::int64_t txBytes = 0;
    std::uint32_t txWin = 0;
    ByteQueue txPending;
    bool openOk = false;
    TimePoint txLast;
    TimePoint lastPing;
    TimePoint openedAt;
    TimePoint lastRx;
    bool closed = false;
    // Sequenced frames (Data, resent frames) numbered and not yet handed to
    // the sender, in the order they were numbered, and whether a task is
    // handing them over now. Only that one task sends them, after letting
    // go of mu: frames numbered by two tasks at once (the reader and the
    // frame handler on the engine thread) would otherwise reach the engine
    // out of seq order, and the board drops every Data frame that comes
    // early, which costs a whole retransmission round.
    std::deque<Bytes> outbox;
    bool sending = false;
    // Raised (under mu) for the writer when rxQ gains bytes while empty,
    // the Fin is taken or the channel closes, and for the reader when
    // txPending has room for a whole read again or the channel closes: each
    // wakes at once instead of at the end of its idle step, and neither is
    // woken for what only the other waits for (every frame cut would
    // otherwise wake the idle writer of an upload).
    std::condition_variable rxReady;
    std::condition_variable txRoom;
};

// Lock held: cuts pending client bytes into Data frames while the window
// admits whole chunks, records them as unacknowledged and returns them.
std::vector<Bytes> flushLocked(SshChannels::Channel& ch, TimePoint now);

// Lock held: queues sequenced frames behind those queued before; true when
// the caller is to hand the queue over (sendQueued), no other task doing so.
bool queueLocked(SshChannels::Channel& ch, std::vector<Bytes> frames);

// Lock held: takes an acknowledgement and a window from the board.
void takeAckLocked(SshChannels::Channel& ch, std::uint32_t ack, std::uint32_t window);

// Lock held: the window the console offers, sshBuf minus the queued bytes.
std::uint32_t windowLocked(const SshChannels::Channel& ch);

}  // namespace orvix::console
