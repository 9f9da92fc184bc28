// The board side of the station soak: a test board that reaches the
// station only through the impairment proxy, with what a vehicle's board
// runs on it: the station's RC packets counted as they arrive, ping
// replies, the settings answer, 720p H.264 video on stream 2 and a
// simulated vehicle's MAVLink on stream 3. Everything it counts can be read
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "overlay/protocol/packet.h"
#include "tests/peers/board/test_board.h"

namespace orvix::test {

class StreamFeed;
class VideoSource;

struct SoakBoardCounts {
    std::uint64_t rcReceived = 0;    // 32-byte RC channel packets
    std::uint64_t rcMalformed = 0;   // ... whose channels were out of the CRSF range
    std::uint64_t pingsAnswered = 0;
    std::uint64_t videoPackets = 0;  // RTP packets handed to the board
    std::uint64_t videoFrames = 0;
    std::uint64_t mavlinkFrames = 0;
};

class SoakBoard {
public:
    SoakBoard();
    ~SoakBoard();
    SoakBoard(const SoakBoard&) = delete;
    SoakBoard& operator=(const SoakBoard&) = delete;

    // Registers a board bound at `bindAddress` (inside the overlay range,
    // so that the station reaches it only through the proxy), the initiator
    // toward the station, with SSH channels joined to `sshTarget` ("" for
    // none). False with a reason when the board does not start or is not
    // admitted.
    bool start(const std::string& networkKey, const Endpoint& coordinator, const std::string& bindAddress,
               std::uint64_t station, const std::string& sshTarget, std::string& error);
    // Once the board knows the station's key, punches to the station at
    // the proxy's front. False with a reason when the key never came.
    bool connect(const Endpoint& proxyFront, std::string& error);
    // Starts the video (1280x720 at 30 frames a second) and the telemetry
    // toward the station. gst_init must have run.
    bool startStreams(std::string& error);
    // Stops the producers, then the board.
    void stop();

    std::uint64_t id() const;
    TestBoard& board() { return *board_; }
    SoakBoardCounts counts() const;

private:
    std::uint64_t station_ = 0;
    std::unique_ptr<TestBoard> board_;
    std::unique_ptr<VideoSource> video_;
    std::unique_ptr<StreamFeed> telemetry_;
    std::atomic<std::uint64_t> rcReceived_{0}, rcMalformed_{0}, pingsAnswered_{0};
};

}  // namespace orvix::test
