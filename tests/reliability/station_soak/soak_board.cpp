/*
 * Plays a vehicle's board opposite the station. The calls build on each other: start registers the
 * board and installs the control handler, connect waits for the station's key and punches toward
 * the given endpoint, and startStreams feeds video and telemetry into the board's stream sinks.
 * Incoming control messages go through the handler, which counts RC packets and answers settings
 * requests and pings. Its counters are atomic, so counts can read them while the board runs.
 */
#include "tests/reliability/station_soak/soak_board.h"

#include <chrono>
#include <deque>
#include <mutex>

#include "tests/peers/board/control_service.h"
#include "tests/peers/board/stream_feed.h"
#include "tests/peers/board_replies/board_replies.h"
#include "tests/peers/mavlink_source/sim_vehicle.h"
#include "tests/peers/video_source/video_source.h"

namespace orvix::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kVideoStream = 2;
constexpr std::uint8_t kTelemetryStream = 3;
constexpr std::uint16_t kCrsfMin = 172;
constexpr std::uint16_t kCrsfMax = 1811;

// A message shorter than the tag is refused first, as the comparison would otherwise read past its
// end.
bool startsWith(const Bytes& b, const char* tag) {
    const std::string t(tag);
    return b.size() >= t.size() && std::equal(t.begin(), t.end(), b.begin());
}

// Fills the buffer with the stream number, then overwrites all but the first byte: payload {7, 8}
// on stream 3 becomes {3, 7, 8}, and an empty payload gives the stream byte alone.
Bytes withStream(std::uint8_t stream, const Bytes& payload) {
    Bytes d(payload.size() + 1, stream);
    std::copy(payload.begin(), payload.end(), d.begin() + 1);
    return d;
}

// The simulated vehicle, one frame per call: its clock moves on until a
// message is due, so that the feed's pace is the telemetry's pace.
class VehicleFrames {
public:
    // One clock step can make several frames due; the extras wait in the queue for later calls, in
    // order. The loop ends only with a frame in hand, so the optional is never empty.
    std::optional<Bytes> next() {
        while (queue_.empty()) {
            tMs_ += 10;
            for (Bytes& f : vehicle_.framesDue(tMs_)) queue_.push_back(std::move(f));
        }
        Bytes f = std::move(queue_.front());
        queue_.pop_front();
        return f;
    }

private:
    mavsim::SimVehicle vehicle_;
    std::deque<Bytes> queue_;
    std::uint64_t tMs_ = 0;
};

}  // namespace

SoakBoard::SoakBoard() = default;

SoakBoard::~SoakBoard() { stop(); }

bool SoakBoard::start(const std::string& networkKey, const Endpoint& coordinator, const std::string& bindAddress,
                      std::uint64_t station, const std::string& sshTarget, std::string& error) {
    station_ = station;
    BoardSettings s;
    s.networkKey = networkKey;
    s.coordinator = coordinator;
    s.bindAddress = bindAddress;
    s.serial = TestBoard::serialForRole("station-soak-" + bindAddress, station, true);
    s.name = "Soak";
    s.echo = false;
    s.sshTarget = sshTarget;
    board_ = std::make_unique<TestBoard>(s);
    // The control service of the other tests keeps every message it was
    // sent; at 50 RC packets a second that is memory the soak would count
    // against the station, so the board answers here and only counts.
    auto replies = std::make_shared<boardsim::BoardReplies>();
    replies->health = {23.5f, 48.0f};
    // Set before the board starts, so that it is in place for the first message. The handler
    // outlives this call and so holds its own share of the replies object.
    board_->setStreamHandler(kControlStream, [this, replies](std::uint64_t from, const Bytes& message,
                                                             const BoardSend& send) {
        if (const auto channels = boardsim::rcChannels(message)) {
            ++rcReceived_;
            // The first bad channel ends the loop, so a packet with channels at 100 and 2000 adds
            // one to rcMalformed_, not two, and it still counts in rcReceived_. The limits 172 and
            // 1811 themselves are in range.
            for (const std::uint16_t v : *channels)
                if (v < kCrsfMin || v > kCrsfMax) {
                    ++rcMalformed_;
                    break;
                }
            return;
        }
        if (startsWith(message, "GETS")) {
            const std::string answer = "SETS" + ControlService::settingsDocument(2500);
            send(from, withStream(kControlStream, Bytes(answer.begin(), answer.end())));
            return;
        }
        for (const Bytes& answer : replies->answer(message)) {
            ++pingsAnswered_;
            send(from, withStream(kControlStream, answer));
        }
    });
    if (!board_->start(error)) return false;
    if (!board_->waitFor([&] { return board_->registered(); }, 30s)) {
        error = "the board was not admitted by the coordinator";
        return false;
    }
    return true;
}

bool SoakBoard::connect(const Endpoint& proxyFront, std::string& error) {
    // The station pins the board's key from the coordinator and takes only
    // punches that prove the board knows the station's key in turn.
    if (!board_->waitFor(
            [&] {
                const auto peer = board_->peer(station_);
                return peer && !peer->peerStaticPub.empty();
            },
            30s)) {
        error = "the board never learnt the station's key";
        return false;
    }
    // The endpoint is added first, so that the punches have the proxy's front to go to.
    board_->addPeerEndpoint(station_, proxyFront);
    board_->connectTo(station_);
    return true;
}

bool SoakBoard::startStreams(std::string& error) {
    VideoSourceSettings v;
    v.pattern = "ball";
    v.width = 1280;
    v.height = 720;
    v.fps = 30;
    v.keyInterval = 30;
    v.bitrateKbps = 2500;
    const StreamSink videoSink = board_->streamSink(station_, kVideoStream);
    video_ = std::make_unique<VideoSource>(v, [videoSink](const std::uint8_t* data, std::size_t size,
                                                          const RtpPacketInfo&) { videoSink(Bytes(data, data + size)); });
    if (!video_->start(error)) return false;
    // Shared with the feed's callback, which keeps the vehicle and its clock alive after this call
    // returns.
    auto frames = std::make_shared<VehicleFrames>();
    // About the 23 messages a second the vehicle streams.
    telemetry_ = std::make_unique<StreamFeed>(board_->streamSink(station_, kTelemetryStream), 43ms,
                                              [frames] { return frames->next(); });
    return true;
}

// The producers send through the board's sinks, so they stop first. The null checks cover a start
// that failed midway, and the objects stay in place so that counts can still be read afterwards.
void SoakBoard::stop() {
    if (telemetry_) telemetry_->stop();
    if (video_) video_->stop();
    if (board_) board_->stop();
}

std::uint64_t SoakBoard::id() const { return board_ ? board_->deviceId() : 0; }

SoakBoardCounts SoakBoard::counts() const {
    SoakBoardCounts c;
    c.rcReceived = rcReceived_;
    c.rcMalformed = rcMalformed_;
    c.pingsAnswered = pingsAnswered_;
    if (video_) {
        c.videoPackets = video_->packetsSent();
        c.videoFrames = video_->framesSent();
    }
    if (telemetry_) c.mavlinkFrames = telemetry_->sent();
    return c;
}

}  // namespace orvix::test
