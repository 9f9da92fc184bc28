// The two tasks of a channel, client to board and board to client, and the
// window and acknowledgement rules they share with the frame handler.
#include <algorithm>
#include <iterator>
#include <thread>
#include <vector>

#include "console/ssh_channel.h"
#include "console/ssh_channels.h"
#include "station/board/ssh_frames.h"

namespace orvix::console {
namespace {

// The writer hands the client at most this much per step and acknowledges
// after each step, so the board's window follows the client's reading.
constexpr std::size_t kWriteStep = 4800;
constexpr auto kWriterIdle = std::chrono::milliseconds(10);
constexpr auto kReaderFull = std::chrono::milliseconds(20);
// The reader takes what the client has written in reads of up to this
// much, rather than one chunk per system call and per pass under the
// lock; a read never brings the pending bytes past their limit and one
// chunk. A reader waiting on a full buffer is woken once this much room is
// free again, not for every frame cut.
constexpr std::size_t kReadStep = 65536;
// The reader keeps up to two windows of the client's bytes pending. The
// board hands the window back in bursts (once it has written what it
// holds), and a burst may take a whole window's worth at once: with one
// window pending, the next burst would find the buffer empty unless the
// reader had been woken and had read again in between, and its room would
// wait for the reader.
constexpr std::size_t kPendingLimit = 2 * std::size_t{sshBuf};

}  // namespace

void ByteQueue::drop(std::size_t n) {
    head_ += std::min(n, size());
    if (head_ == data_.size()) {
        data_.clear();
        head_ = 0;
    } else if (head_ > 65536 && head_ * 2 > data_.size()) {
        data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

std::uint32_t windowLocked(const SshChannels::Channel& ch) {
    const std::size_t queued = ch.rxQ.size();
    return queued >= sshBuf ? 0 : static_cast<std::uint32_t>(sshBuf - queued);
}

std::vector<Bytes> flushLocked(SshChannels::Channel& ch, TimePoint now) {
    std::vector<Bytes> out;
    while (!ch.txPending.empty()) {
        const std::size_t n = std::min(ch.txPending.size(), sshChunk);
        if (sshSendRoom(ch.txWin, ch.txBytes) < static_cast<std::int64_t>(n)) break;
        Bytes frame = sshDataFrame(ch.id, ch.txNext, ch.txPending.front(), n);
        ch.txFrames[ch.txNext] = frame;
        ++ch.txNext;
        ch.txBytes += static_cast<std::int64_t>(n);
        ch.txPending.drop(n);
        out.push_back(std::move(frame));
    }
    if (!out.empty()) {
        ch.txLast = now;
        if (ch.txPending.size() + kReadStep <= kPendingLimit) ch.txRoom.notify_all();
    }
    return out;
}

bool queueLocked(SshChannels::Channel& ch, std::vector<Bytes> frames) {
    for (Bytes& frame : frames) ch.outbox.push_back(std::move(frame));
    if (ch.sending || ch.outbox.empty()) return false;
    ch.sending = true;
    return true;
}

void SshChannels::sendQueued(Channel& ch) {
    std::vector<Bytes> batch;
    for (;;) {
        batch.clear();
        {
            std::lock_guard<std::mutex> lock(ch.mu);
            // A closed channel's frames stay unsent: its Rst is on its way.
            if (ch.outbox.empty() || ch.closed) {
                ch.outbox.clear();
                ch.sending = false;
                return;
            }
            batch.assign(std::make_move_iterator(ch.outbox.begin()), std::make_move_iterator(ch.outbox.end()));
            ch.outbox.clear();
        }
        sendFrames(batch);
    }
}

void takeAckLocked(SshChannels::Channel& ch, std::uint32_t ack, std::uint32_t window) {
    if (ack > ch.txBase) {
        const std::uint32_t upto = std::min(ack, ch.txNext);
        while (!ch.txFrames.empty() && ch.txFrames.begin()->first < upto) {
            const Bytes& frame = ch.txFrames.begin()->second;
            if (frame[0] == sshData) {
                ch.txBytes -= static_cast<std::int64_t>(frame.size() - sshDataHeaderSize);
            }
            ch.txFrames.erase(ch.txFrames.begin());
        }
        ch.txBase = upto;
    }
    ch.txWin = window;
}

void SshChannels::readLoop(ChannelPtr ch) {
    std::vector<std::uint8_t> buffer(kReadStep);
    for (;;) {
        std::size_t room = 0;
        {
            std::unique_lock<std::mutex> lock(ch->mu);
            if (ch->closed) return;
            if (ch->txPending.size() >= kPendingLimit) {
                ch->txRoom.wait_for(lock, kReaderFull);
                continue;
            }
            room = std::min(kReadStep, kPendingLimit + sshChunk - ch->txPending.size());
        }
        std::string error;
        const long n = ch->conn->read(buffer.data(), room, error);
        if (n > 0) {
            ch->clientSpoke = true;
            bool send = false;
            {
                std::lock_guard<std::mutex> lock(ch->mu);
                if (!ch->closed) {
                    ch->txPending.append(buffer.data(), static_cast<std::size_t>(n));
                    send = queueLocked(*ch, flushLocked(*ch, clock_()));
                }
            }
            if (send) sendQueued(*ch);
            continue;
        }
        closeChannel(ch, true, "клиент отключился");
        return;
    }
}

void SshChannels::writeLoop(ChannelPtr ch) {
    Bytes chunk;
    for (;;) {
        std::unique_lock<std::mutex> lock(ch->mu);
        if (ch->closed) return;
        if (!ch->rxQ.empty()) {
            const std::size_t n = std::min(ch->rxQ.size(), kWriteStep);
            chunk.assign(ch->rxQ.front(), ch->rxQ.front() + n);
            ch->rxQ.drop(n);
            lock.unlock();
            std::string error;
            if (!ch->conn->writeAll(chunk.data(), chunk.size(), error)) {
                closeChannel(ch, true, "запись клиенту: " + error);
                return;
            }
            // The Ack tells the state as it is when it leaves: the frame
            // handler may have taken and acknowledged more frames while the
            // client was written to, and an older seq must not follow theirs.
            std::lock_guard<std::mutex> ackLock(ch->ackMu);
            Bytes ack;
            {
                std::lock_guard<std::mutex> stateLock(ch->mu);
                ack = sshAckFrame(ch->id, ch->expected, windowLocked(*ch));
            }
            sendFrame(ack);
            continue;
        }
        if (ch->finRx) {
            lock.unlock();
            closeChannel(ch, true, "борт закрыл канал");
            return;
        }
        ch->rxReady.wait_for(lock, kWriterIdle);
    }
}

}  // namespace orvix::console
