// Frames from the board, as the engine's datagram handler hands them over.
#include <fmt/format.h>

#include "console/log.h"
#include "console/ssh_channel.h"
#include "console/ssh_channels.h"
#include "station/board/ssh_frames.h"

namespace orvix::console {

// Takes a datagram from the board, finds the channel its frame names and applies the frame to that
// channel. handleLive changes the state under the channel's mu and sends the resulting Ack and
// Data only after letting go of it. Received bytes go into rxQ for writeLoop, while an
// acknowledgement frees sent frames and lets flushLocked cut what readLoop left pending. A frame
// whose id is not in the registry gets at most a Rst.
void SshChannels::onDatagram(std::uint64_t from, const std::uint8_t* data, std::size_t length) {
    if (data == nullptr || length < 1 + sshHeaderSize || data[0] != sshStream) return;
    const std::uint64_t board = boardMac_();
    if (board == 0 || from != board) return;
    const std::uint8_t* frame = data + 1;
    const std::size_t size = length - 1;
    SshFrame f;
    parseSshFrame(frame, size, f);
    // The shared pointer keeps the channel alive if another task takes it out of the registry
    // meanwhile; regMu_ is let go before mu is taken.
    ChannelPtr ch;
    {
        std::lock_guard<std::mutex> lock(regMu_);
        auto it = reg_.find(f.id);
        if (it != reg_.end()) ch = it->second;
    }
    if (ch) {
        handleLive(ch, frame, size);
    } else {
        handleUnknown(frame, size);
    }
}

void SshChannels::handleLive(const ChannelPtr& ch, const std::uint8_t* frame, std::size_t length) {
    SshFrame f;
    const SshParse parsed = parseSshFrame(frame, length, f);
    // An Open is never sent by a board: it counts with the codes that are
    // no kinds and gets a Rst, while the channel stays.
    if (parsed == SshParse::Foreign || f.kind == sshOpen) {
        sendFrame(sshRstFrame(f.id));
        return;
    }
    if (parsed != SshParse::Ok) return;
    if (f.kind == sshRst) {
        // closeChannel locks mu itself, so it runs before the lock below; a Rst is not answered
        // with another.
        closeChannel(ch, false, "Rst от борта");
        return;
    }
    // Every kind but an Ack may be answered with an Ack.
    std::unique_lock<std::mutex> ackLock(ch->ackMu, std::defer_lock);
    if (f.kind != sshAck) ackLock.lock();
    bool send = false;
    bool firstOpen = false;
    Bytes ack;
    {
        std::lock_guard<std::mutex> lock(ch->mu);
        if (ch->closed) return;
        const TimePoint now = clock_();
        switch (f.kind) {
            case sshOpenOk:
                firstOpen = !ch->openOk;
                ch->openOk = true;
                // The Open holds seq 0, so an OpenOk numbered 1 drops it from txFrames and moves
                // txBase from 0 to 1. The window must be stored before flushLocked reads it.
                takeAckLocked(*ch, f.number, f.window);
                ch->lastRx = now;
                if (firstOpen) ack = sshAckFrame(ch->id, ch->expected, windowLocked(*ch));
                send = queueLocked(*ch, flushLocked(*ch, now));
                break;
            case sshData:
                // Only the next frame in order is taken, and only if it fits. With expected at 5,
                // frame 7 or a repeated 4 stores nothing and the Ack says 5 again.
                if (f.number == ch->expected && ch->rxQ.size() + f.payloadLength <= sshBuf) {
                    const bool wasEmpty = ch->rxQ.empty();
                    ch->rxQ.append(f.payload, f.payloadLength);
                    ++ch->expected;
                    if (wasEmpty && !ch->rxQ.empty()) ch->rxReady.notify_all();
                }
                ch->lastRx = now;
                ack = sshAckFrame(ch->id, ch->expected, windowLocked(*ch));
                break;
            case sshAck:
                if (!ch->openOk) return;
                takeAckLocked(*ch, f.number, f.window);
                ch->lastRx = now;
                send = queueLocked(*ch, flushLocked(*ch, now));
                break;
            case sshFin:
                // A repeated Fin is below expected by now and is only acknowledged again.
                // writeLoop empties rxQ before it looks at finRx, so earlier bytes are written
                // first.
                if (f.number == ch->expected && !ch->finRx) {
                    ++ch->expected;
                    ch->finRx = true;
                    ch->rxReady.notify_all();
                }
                ch->lastRx = now;
                ack = sshAckFrame(ch->id, ch->expected, windowLocked(*ch));
                break;
            case sshPing:
                ch->lastRx = now;
                ack = sshAckFrame(ch->id, ch->expected, windowLocked(*ch));
                break;
            default:
                return;
        }
    }
    if (firstOpen) logLine(fmt::format("канал {}: борт принял соединение", f.id));
    if (!ack.empty()) sendFrame(ack);
    if (ackLock.owns_lock()) ackLock.unlock();
    if (send) sendQueued(*ch);
}

void SshChannels::handleUnknown(const std::uint8_t* frame, std::size_t length) {
    SshFrame f;
    const SshParse parsed = parseSshFrame(frame, length, f);
    // An intact Ack, Fin, Ping or Rst for an unknown id stays unanswered.
    const bool answer = parsed == SshParse::Foreign || f.kind == sshOpen || f.kind == sshData ||
                        (f.kind == sshOpenOk && parsed == SshParse::Ok);
    if (answer) sendFrame(sshRstFrame(f.id));
}

}  // namespace orvix::console
