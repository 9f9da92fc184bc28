// The console's SSH channels: every local TCP connection accepted while a
// board is chosen becomes one channel of SSH frames to that board, with
// its own reader and writer task, a shared 100 ms pass for retransmission,
// keep-alive and timeouts, and the board's frames taken from the engine's
// datagram handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "console/tcp.h"
#include "overlay/protocol/bytes.h"
#include "station/board/ssh_admission.h"

namespace orvix::console {

// Where the channels' datagrams go: the engine's sendDatagram, or a test
// board. Called from several tasks at once, never with a channel lock held.
class DatagramSender {
public:
    virtual ~DatagramSender() = default;
    // False when the datagram was refused outright.
    virtual bool sendDatagram(std::uint64_t to, const std::uint8_t* data, std::size_t length) = 0;
};

class SshChannels {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `boardMac` returns the chosen board's id, 0 while none is chosen.
    // `clock` defaults to the monotonic clock; tests may drive their own.
    SshChannels(DatagramSender& sender, std::function<std::uint64_t()> boardMac,
                Clock clock = {});
    // Resets every live channel and waits for the channel tasks.
    ~SshChannels();
    SshChannels(const SshChannels&) = delete;
    SshChannels& operator=(const SshChannels&) = delete;

    // Accepts connections until the listener is closed, turning each into
    // a channel (or refusing it while no board is chosen), admitted by its
    // client's user (ssh_admission.h). A connection of the own user at a
    // cap that its own channels fill waits in hand until one closes.
    void acceptLoop(TcpListener& listener);
    // One accepted connection: refused (and 0 returned) while no board is
    // chosen or when admission refuses it; otherwise, once it has a place
    // under the channel cap, the Open goes out and the channel id is
    // returned (0 when a shutdown, or the closing of `from`, comes first).
    std::uint32_t adopt(std::unique_ptr<TcpConnection> connection, const TcpListener* from = nullptr);
    // One datagram from the engine: a frame of stream 4 from the chosen
    // board is handled, anything else dropped.
    void onDatagram(std::uint64_t from, const std::uint8_t* data, std::size_t length);
    // One pass over every channel: timeouts, retransmission, data the
    // window now admits, keep-alive.
    void tick();
    // Runs tick every 100 ms until stopTicks() or shutdown().
    void runTicks();
    void stopTicks();
    // Takes every live channel out of the registry, closes its connection
    // and sends its Rst (no log line per channel), then waits for the
    // channel tasks. Later connections are refused.
    void shutdown();
    // Number of live channels.
    std::size_t liveChannels() const;

    struct Channel;

private:
    using ChannelPtr = std::shared_ptr<Channel>;

    void sendFrame(const Bytes& frame);
    void sendFrames(const std::vector<Bytes>& frames);
    // Hands the channel's queued sequenced frames to the sender in order,
    // until the queue is empty; called by the task that queueLocked chose.
    void sendQueued(Channel& ch);
    void closeChannel(const ChannelPtr& ch, bool sendRst, const std::string& why);
    void readLoop(ChannelPtr ch);
    void writeLoop(ChannelPtr ch);
    void handleLive(const ChannelPtr& ch, const std::uint8_t* frame, std::size_t length);
    void handleUnknown(const std::uint8_t* frame, std::size_t length);
    // Runs a channel task on a thread of its own; the task must have been
    // counted in tasks_ already, so that shutdown waits for every one.
    void startTask(std::function<void()> task);
    // Registry lock held: the live channels in the order they were opened.
    std::vector<SshSeat> seatsLocked() const;

    DatagramSender& sender_;
    std::function<std::uint64_t()> boardMac_;
    Clock clock_;

    mutable std::mutex regMu_;
    std::map<std::uint32_t, ChannelPtr> reg_;
    std::uint32_t nextChID_ = 1;
    bool shutDown_ = false;
    // Raised when a channel leaves the registry or on shutdown: an accept
    // loop waiting for room under the cap goes on.
    std::condition_variable roomFreed_;
    // The cap's log line was written and no room has come since.
    bool capLogged_ = false;
    // The user this process runs as, whose connections are never kept out
    // by another user's.
    std::uint32_t ownUid_ = 0;
    // The own user's connections waiting in adopt for room.
    std::size_t ownWaiting_ = 0;
    SshRefusalLog refusals_;

    std::mutex tasksMu_;
    std::condition_variable tasksDone_;
    int tasks_ = 0;

    std::mutex tickMu_;
    std::condition_variable tickWake_;
    bool ticking_ = true;
};

}  // namespace orvix::console
