// The board's SSH service: the accepting end of the SSH channels that the
// ground station and the console open over stream 4. Each channel Open
// becomes one TCP connection to the configured target (a real sshd in the
// end-to-end tests); bytes flow both ways in Data frames with acks, a
// window and retransmission, and the target's end of stream becomes a Fin.
// Every call runs on the board thread under the board's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "overlay/protocol/bytes.h"
#include "tests/peers/common/peer_socket.h"
#include "tests/peers/board/tcp_link.h"

namespace orvix::test {

class SshService {
public:
    using Time = std::chrono::steady_clock::time_point;
    // Sends one whole datagram (stream byte and frame) to a peer.
    using SendFn = std::function<void(std::uint64_t peer, const Bytes& datagram)>;

    SshService(std::string host, std::uint16_t port, SendFn send);
    // Closes every channel with a Rst.
    ~SshService();
    SshService(const SshService&) = delete;
    SshService& operator=(const SshService&) = delete;

    // One frame (the bytes after the stream byte) from a peer.
    void onFrame(std::uint64_t from, const Bytes& frame, Time now);
    // Retransmission and the silence limit; call at least every 100 ms.
    void tick(Time now);
    // The TCP connections to wait on, and what the wait found.
    void addWaits(std::vector<WaitItem>& items) const;
    void onWaits(const std::vector<WaitItem>& items, Time now);

    // Leave channel Opens unanswered.
    void setIgnoreOpen(bool on) { ignoreOpen_ = on; }
    // Ends every open channel now, as a board whose SSH service went away:
    // a Rst to its opener and the connection to the target closed.
    void resetAll();
    // A new session with this peer: whatever it sends now comes from an
    // opener that numbers its channels afresh (the station and the console
    // are one device on one machine, and each starts at 1), and no frame
    // of the old session can arrive any more, so the ids it closed lately
    // are free again.
    void onNewSession(std::uint64_t peer);
    std::size_t channels() const { return channels_.size(); }
    std::uint64_t opened() const { return opened_; }
    std::uint64_t closed() const { return closed_; }

private:
    struct Channel {
        std::uint64_t peer = 0;
        std::uint32_t id = 0;
        TcpLink tcp;
        // Opener to target.
        std::uint32_t expected = 1;  // the Open took seq 0
        Bytes rxQ;
        // Target to opener.
        std::uint32_t txBase = 0;
        std::uint32_t txNext = 0;
        std::map<std::uint32_t, Bytes> txFrames;
        std::uint64_t txBytes = 0;
        std::uint32_t txWin = 0;
        // Target bytes not yet cut into frames: txPending from txHead on,
        // so that taking a frame moves nothing.
        Bytes txPending;
        std::size_t txHead = 0;
        bool tcpEof = false;
        bool finSent = false;
        Time txLast{};
        Time lastRx{};
    };
    using Key = std::pair<std::uint64_t, std::uint32_t>;

    void onOpen(std::uint64_t from, std::uint32_t id, Time now);
    void takeAck(Channel& ch, std::uint32_t ack, std::uint32_t window);
    // Cuts pending target bytes into Data frames within the window, then
    // the Fin once the target has ended its stream.
    void flush(Channel& ch, Time now);
    void sendAck(Channel& ch);
    void sendFrame(std::uint64_t peer, const Bytes& frame);
    std::uint32_t window(const Channel& ch) const;
    static std::size_t pending(const Channel& ch) { return ch.txPending.size() - ch.txHead; }
    // Reads the target until it has nothing more or the pending limit is
    // reached; an ended or failed stream counts as the end.
    static void readTarget(Channel& ch);
    void close(const Key& key, bool sendRst);

    std::string host_;
    std::uint16_t port_;
    SendFn send_;
    bool ignoreOpen_ = false;
    std::map<Key, Channel> channels_;
    // Channels closed lately: a retransmitted Open that was still on its way
    // must not start a second connection to the target.
    std::map<Key, Time> recentlyClosed_;
    std::uint64_t opened_ = 0;
    std::uint64_t closed_ = 0;
};

}  // namespace orvix::test
