// What a board's own software does for a ground station, bundled over the
// test board for the station's tests, the demo network and the benchmark:
// it answers pings with its CPU load and temperature and the detection
// switch with its state, and once a station has sent "TAKE" it streams
// real H.264 video (stream 2) and the MAVLink telemetry of a vehicle flying
// a slow circle (stream 3) to that station, until the station sends "FREE"
// or another one takes the board. LanBoard is the same board reached
// directly on the local network, without the overlay.
//
// Nothing here links the station's code: the answers are written from the
// datagram layouts (board_replies.h), the video comes from GStreamer's test
// source (video_source.h), the telemetry from the simulated vehicle
// (sim_vehicle.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/board/control_service.h"
#include "tests/peers/board/test_board.h"
#include "tests/peers/board_replies/board_replies.h"
#include "tests/peers/mavlink_source/sim_vehicle.h"
#include "tests/peers/video_source/video_source.h"

namespace orvix::test {

// Which services run, and what they send.
struct StationBoardSettings {
    bool replies = true;  // pings and the detection switch
    bool video = true;
    bool mavlink = true;
    VideoSourceSettings videoSettings;
    mavsim::SimOptions vehicle;
    boardsim::BoardHealth health{23.5f, 51.2f};
    // Changes each video packet before it goes (an encoder that restarts
    // its RTP numbering, for instance); called on the video source's thread.
    // A packet it empties is held back (a gap in the video).
    std::function<void(Bytes& rtp)> videoRewrite;
};

// The services with a small video (320x180 at 15 frames/s, 300 kbit/s):
// enough for a test to see frames arrive on a loaded machine.
StationBoardSettings lightStationBoardSettings();

// Counters of what the services did, read at any time.
struct StationBoardCounts {
    std::uint64_t pingsAnswered = 0;
    std::uint64_t rcPackets = 0;
    std::uint64_t videoPackets = 0;
    std::uint64_t mavlinkFrames = 0;
    std::uint64_t streamsStarted = 0;  // "TAKE"s that started the producers
};

// The producers of one board session: video and telemetry towards one
// sink pair, started and stopped from a worker thread of their own so that
// neither the board thread nor a socket thread waits for GStreamer.
class SessionStreams {
public:
    using Sink = std::function<void(const Bytes& payload)>;

    explicit SessionStreams(const StationBoardSettings& settings);
    // Stops the producers and the worker.
    ~SessionStreams();
    SessionStreams(const SessionStreams&) = delete;
    SessionStreams& operator=(const SessionStreams&) = delete;

    // Streams to these sinks from now on (replacing a running session).
    void startFor(std::uint64_t station, Sink video, Sink telemetry);
    // Stops streaming when `station` is the one streamed to.
    void stopFor(std::uint64_t station);
    // The station streamed to, if any (as last asked for).
    std::optional<std::uint64_t> streamingTo() const;

    std::uint64_t videoPackets() const { return videoPackets_; }
    std::uint64_t mavlinkFrames() const { return mavlinkFrames_; }
    std::uint64_t started() const { return started_; }

private:
    struct Request {
        bool start = false;
        std::uint64_t station = 0;
        Sink video, telemetry;
    };
    void run();
    void startProducers(const Request& request);
    void stopProducers();
    void telemetryLoop(Sink sink);

    StationBoardSettings settings_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::optional<Request> pending_;
    std::optional<std::uint64_t> target_;
    bool quitting_ = false;
    std::thread worker_;
    // Owned by the worker.
    std::unique_ptr<VideoSource> video_;
    std::thread telemetry_;
    std::mutex telemetryMu_;
    std::condition_variable telemetryWake_;
    bool telemetryStop_ = false;
    std::atomic<std::uint64_t> videoPackets_{0};
    std::atomic<std::uint64_t> mavlinkFrames_{0};
    std::atomic<std::uint64_t> started_{0};
};

// The services plugged into a test board and its control service: pings
// and "DET" answered before the control service's own answers, "TAKE" and
// "FREE" (which the control service still notes) starting and stopping the
// streams. The board and the service must outlive the bundle; once the
// bundle is gone its answers stand aside.
class StationBoard {
public:
    StationBoard(TestBoard& board, ControlService& control, StationBoardSettings settings = {});
    ~StationBoard();
    StationBoard(const StationBoard&) = delete;
    StationBoard& operator=(const StationBoard&) = delete;

    // Leaves pings unanswered (a board whose link went quiet) or answers
    // them again.
    void setPingsAnswered(bool on) { answerPings_ = on; }
    // Answers each ping this long after it arrived (0: at once), as a slow
    // path to the board would.
    void setPingReplyDelay(std::chrono::milliseconds delay) { pingDelay_ = delay; }
    // When each ping request arrived, answered or not, oldest first.
    std::vector<std::chrono::steady_clock::time_point> pingArrivals() const;
    void setHealth(const boardsim::BoardHealth& health);

    StationBoardCounts counts() const;
    std::optional<std::uint64_t> streamingTo() const { return streams_.streamingTo(); }

private:
    bool answer(std::uint64_t from, const Bytes& message, const ControlService::Reply& reply);
    // Sends the delayed answers when they are due.
    void runDelayed();

    // What the service's answerer reaches the bundle through, cleared when
    // the bundle goes (the service keeps its answerers).
    struct Link {
        std::mutex mu;
        StationBoard* owner = nullptr;
    };
    std::shared_ptr<Link> link_;
    TestBoard& board_;
    std::atomic<bool> answerPings_{true};
    mutable std::mutex mu_;
    boardsim::BoardReplies replies_;
    bool repliesOn_ = true;
    std::atomic<std::uint64_t> pings_{0};
    std::atomic<std::uint64_t> rc_{0};
    std::vector<std::chrono::steady_clock::time_point> pingArrivals_;
    std::atomic<std::chrono::milliseconds> pingDelay_{std::chrono::milliseconds(0)};
    struct Delayed {
        std::chrono::steady_clock::time_point due;
        std::uint64_t to = 0;
        Bytes datagram;
    };
    std::mutex delayedMu_;
    std::condition_variable delayedWake_;
    std::vector<Delayed> delayed_;
    bool delayedQuit_ = false;
    std::thread delayedThread_;
    SessionStreams streams_;
};

// The board on the local network: a plain UDP service on its own address
// and the station's control port, answering pings and counting RC packets
// from the station, and streaming video as RTP and MAVLink (as "MAVL"
// replies, the way the RC link carries it) back to the station once the
// station's first datagram has arrived. Video goes to 127.0.0.1 at the
// given port, where the station's video pipeline listens.
class LanBoard {
public:
    LanBoard(StationBoardSettings settings, std::uint16_t videoPort);
    ~LanBoard();
    LanBoard(const LanBoard&) = delete;
    LanBoard& operator=(const LanBoard&) = delete;

    // Binds a random 127.0.A.B at the port and starts its thread; false
    // with a reason.
    bool start(std::uint16_t port, std::string& error);
    void stop();
    // The bound address as dotted text.
    std::string address() const;

    StationBoardCounts counts() const;
    // Waits until the predicate holds (checked after each datagram and every
    // 20 ms); true when it held.
    bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const;

private:
    void run();

    StationBoardSettings settings_;
    std::uint16_t videoPort_;
    PeerSocket socket_;
    PeerSocket videoSocket_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    boardsim::BoardReplies replies_;
    std::atomic<std::uint64_t> pings_{0};
    std::atomic<std::uint64_t> rc_{0};
    std::unique_ptr<SessionStreams> streams_;
    mutable std::mutex waitMu_;
    mutable std::condition_variable changed_;
};

}  // namespace orvix::test
