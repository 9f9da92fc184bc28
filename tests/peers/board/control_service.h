// The board's control service on stream 1, plugged into a TestBoard as its
// stream handler: what a board's software answers to the station's control
// messages, and a record of every message it was sent, for the tests to
// assert on. Built in: "GETS" is answered with "SETS" followed by the
// board's settings document (JSON, "rtp_bitrate" among its keys), and
// "TAKE", "FREE" and the bitrate hint "BCR<kbit/s>" are noted. Other units
// add their own answers (pings, "DET", settings and update messages) with
// addAnswerer, without touching this file.
//
// Messages arrive on the board thread under the board's lock; the service
// keeps its own lock for its state, so the test thread may read it at any
// time (and wait for it with the board's waitFor, which wakes after every
// packet the board handled).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "overlay/protocol/bytes.h"
#include "tests/peers/board/test_board.h"

namespace orvix::test {

// The stream byte of control messages.
inline constexpr std::uint8_t kControlStream = 1;

// One control message as the board received it (without the stream byte).
struct ControlMessage {
    std::uint64_t from = 0;
    Bytes bytes;
    // The bytes as text, for tags and JSON.
    std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};

// The bytes of a control message's text.
inline Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

class ControlService {
public:
    // Sends one control message (the stream byte is added) back to the
    // sender of the message being answered.
    using Reply = std::function<void(const Bytes& message)>;
    // Answers a message when it is its own: true ends the message's
    // handling. Runs under the service's lock: it must not call the service.
    using Answerer = std::function<bool(std::uint64_t from, const Bytes& message, const Reply& reply)>;

    // Settings as a default board reports them.
    ControlService();

    // Becomes the board's stream-1 service. The service must outlive the
    // board's use of it (board.setStreamHandler(1, {}) takes it out).
    void attachTo(TestBoard& board);

    // Adds an answer for messages of another unit; answers are tried in the
    // order added, before the built-in ones.
    void addAnswerer(Answerer answerer);

    // The text sent after "SETS" in answer to "GETS", as it stands (a test
    // may make it invalid JSON).
    void setSettingsDocument(std::string json);
    // A board's settings document with the given bitrate limit in kbit/s.
    static std::string settingsDocument(int rtpBitrate);

    // Observations, copied under the lock.
    // Every control message received, oldest first.
    std::vector<ControlMessage> received() const;
    // The messages that begin with the tag, oldest first.
    std::vector<ControlMessage> receivedWithTag(const std::string& tag) const;
    // The kbit/s of every "BCR" hint received, oldest first.
    std::vector<int> bitrateHints() const;
    // The station that sent "TAKE" last without a "FREE" after it.
    std::optional<std::uint64_t> takenBy() const;

    // The stream handler itself (attachTo installs it).
    void onMessage(std::uint64_t from, const Bytes& message, const BoardSend& send);

private:
    mutable std::mutex mu_;
    std::vector<Answerer> answerers_;
    std::string settings_;
    std::vector<ControlMessage> received_;
    std::vector<int> hints_;
    std::optional<std::uint64_t> takenBy_;
};

}  // namespace orvix::test
