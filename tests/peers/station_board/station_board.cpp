/*
 * Puts a board's answers and streams behind two front ends. StationBoard is called by the control
 * service for each message and LanBoard reads its own UDP socket, and both hand stream requests to
 * a SessionStreams. That class keeps only the latest request in one slot, and its worker thread
 * turns it into a running video source and telemetry thread whose output goes to the request's
 * sinks. Stopping follows a fixed order: whatever can still call in is cut off first, then threads
 * are joined, and only then does what they use go away.
 */
#include "tests/peers/station_board/station_board.h"

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace orvix::test {

StationBoardSettings lightStationBoardSettings() {
    StationBoardSettings s;
    s.videoSettings.width = 320;
    s.videoSettings.height = 180;
    s.videoSettings.fps = 15;
    // With 15 frames/s this asks for a key frame at least once a second, so a receiver that joins
    // late soon has a picture it can decode.
    s.videoSettings.keyInterval = 15;
    s.videoSettings.bitrateKbps = 300;
    return s;
}

using namespace std::chrono_literals;

namespace {

// Matches a prefix only, so a message may carry more bytes after the tag; one shorter than the tag
// never matches.
bool hasTag(const Bytes& message, const char* tag) {
    const std::size_t n = std::strlen(tag);
    return message.size() >= n && std::memcmp(message.data(), tag, n) == 0;
}

// How often the simulated vehicle's due messages are sent.
constexpr auto kTelemetryTick = 20ms;

}  // namespace

// The worker starts before the members declared after it are constructed. That holds because until
// a request or the quit flag arrives it touches only mu_, wake_, pending_ and quitting_, which are
// declared earlier; keep that order.
SessionStreams::SessionStreams(const StationBoardSettings& settings)
    : settings_(settings), worker_([this] { run(); }) {}

// A request still pending when the flag is seen is dropped; the worker stops the running producers
// on its way out, so the join also waits for them.
SessionStreams::~SessionStreams() {
    {
        std::lock_guard lock(mu_);
        quitting_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

void SessionStreams::startFor(std::uint64_t station, Sink video, Sink telemetry) {
    {
        std::lock_guard lock(mu_);
        target_ = station;
        // Overwrites a request the worker has not picked up yet. A start for station 7 followed at
        // once by one for station 9 may therefore start producers only for 9.
        pending_ = Request{true, station, std::move(video), std::move(telemetry)};
    }
    wake_.notify_all();
}

void SessionStreams::stopFor(std::uint64_t station) {
    {
        std::lock_guard lock(mu_);
        // A station that has already been replaced must not stop its successor: with 9 as the
        // target, a stop from 7 changes nothing.
        if (target_ != station) return;
        target_.reset();
        // A default Request has start false, which the worker reads as "stop only".
        pending_ = Request{};
    }
    wake_.notify_all();
}

std::optional<std::uint64_t> SessionStreams::streamingTo() const {
    std::lock_guard lock(mu_);
    return target_;
}

void SessionStreams::run() {
    for (;;) {
        Request request;
        {
            std::unique_lock lock(mu_);
            wake_.wait(lock, [this] { return quitting_ || pending_.has_value(); });
            if (quitting_) break;
            request = std::move(*pending_);
            pending_.reset();
        }
        // Runs without mu_, so startFor() and stopFor() never wait for a pipeline to stop or
        // start. The old producers are gone before new ones begin, so two sessions never send at
        // once.
        stopProducers();
        if (request.start) startProducers(request);
    }
    stopProducers();
}

void SessionStreams::startProducers(const Request& request) {
    started_.fetch_add(1);
    if (settings_.video) {
        if (!gst_is_initialized()) gst_init(nullptr, nullptr);
        Sink sink = request.video;
        video_ = std::make_unique<VideoSource>(
            settings_.videoSettings, [this, sink](const std::uint8_t* data, std::size_t size, const RtpPacketInfo&) {
                // The packet is copied because the rewrite may change or empty it, while the
                // source's data is const.
                Bytes packet(data, data + size);
                if (settings_.videoRewrite) settings_.videoRewrite(packet);
                if (packet.empty()) return;
                sink(packet);
                videoPackets_.fetch_add(1);
            });
        std::string error;
        // A video that fails to start is dropped, and the telemetry below still runs.
        if (!video_->start(error)) video_.reset();
    }
    if (settings_.mavlink) {
        {
            std::lock_guard lock(telemetryMu_);
            // The previous stop left this true; without the reset the new thread would return at
            // its first wait.
            telemetryStop_ = false;
        }
        telemetry_ = std::thread([this, sink = request.telemetry] { telemetryLoop(sink); });
    }
}

// Does nothing for a producer that is not running, so it can be called before the first start. The
// telemetry thread must be joined here, since assigning a new thread over a joinable one ends the
// program.
void SessionStreams::stopProducers() {
    if (video_) {
        video_->stop();
        video_.reset();
    }
    if (telemetry_.joinable()) {
        {
            std::lock_guard lock(telemetryMu_);
            // Set under the mutex so that the loop cannot miss it between testing the flag and
            // going to sleep.
            telemetryStop_ = true;
        }
        telemetryWake_.notify_all();
        telemetry_.join();
    }
}

void SessionStreams::telemetryLoop(Sink sink) {
    // Each frame goes as a datagram of its own, as a board's MAVLink
    // router forwards them.
    mavsim::SimVehicle vehicle(settings_.vehicle);
    const auto begin = std::chrono::steady_clock::now();
    auto next = begin;
    for (;;) {
        {
            std::unique_lock lock(telemetryMu_);
            // The first deadline is already reached, so the first pass sends at once. Later passes
            // sleep until the next tick, or return as soon as a stop is signalled.
            if (telemetryWake_.wait_until(lock, next, [this] { return telemetryStop_; })) return;
        }
        const auto t = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        for (const Bytes& frame : vehicle.framesDue(static_cast<std::uint64_t>(t.count()))) {
            sink(frame);
            mavlinkFrames_.fetch_add(1);
        }
        // Advances from the previous deadline and not from the current time, so sending time does
        // not add up as drift. After a late tick the next waits return at once until the schedule
        // has caught up.
        next += kTelemetryTick;
    }
}

StationBoard::StationBoard(TestBoard& board, ControlService& control, StationBoardSettings settings)
    : link_(std::make_shared<Link>()), board_(board), repliesOn_(settings.replies), streams_(settings) {
    replies_.health = settings.health;
    // Started in the body, when all members it uses exist.
    delayedThread_ = std::thread([this] { runDelayed(); });
    link_->owner = this;
    // The answerer holds the shared Link and not the bundle, so it stays callable after the bundle
    // is gone. The lock is held for the whole answer, so the destructor cannot clear the owner
    // while an answer is running.
    control.addAnswerer([link = link_](std::uint64_t from, const Bytes& message, const ControlService::Reply& reply) {
        std::lock_guard lock(link->mu);
        return link->owner != nullptr && link->owner->answer(from, message, reply);
    });
}

StationBoard::~StationBoard() {
    {
        std::lock_guard lock(link_->mu);
        link_->owner = nullptr;
    }
    {
        std::lock_guard lock(delayedMu_);
        delayedQuit_ = true;
    }
    delayedWake_.notify_all();
    delayedThread_.join();
}

std::vector<std::chrono::steady_clock::time_point> StationBoard::pingArrivals() const {
    std::lock_guard lock(mu_);
    return pingArrivals_;
}

void StationBoard::runDelayed() {
    std::unique_lock lock(delayedMu_);
    while (!delayedQuit_) {
        if (delayed_.empty()) {
            // Every wake-up goes back to the loop's tests, so a spurious one or a quit needs no
            // handling of its own.
            delayedWake_.wait(lock);
            continue;
        }
        // Answers are queued in the order they fall due.
        const auto due = delayed_.front().due;
        if (std::chrono::steady_clock::now() < due) {
            delayedWake_.wait_until(lock, due);
            continue;
        }
        Delayed next = std::move(delayed_.front());
        delayed_.erase(delayed_.begin());
        // Sending without the lock lets answer() queue more meanwhile. Answers still queued at
        // quit are not sent.
        lock.unlock();
        board_.sendDatagram(next.to, next.datagram);
        lock.lock();
    }
}

void StationBoard::setHealth(const boardsim::BoardHealth& health) {
    std::lock_guard lock(mu_);
    replies_.health = health;
}

// Each counter is read on its own, so the values need not belong to one instant.
StationBoardCounts StationBoard::counts() const {
    StationBoardCounts c;
    c.pingsAnswered = pings_;
    c.rcPackets = rc_;
    c.videoPackets = streams_.videoPackets();
    c.mavlinkFrames = streams_.mavlinkFrames();
    c.streamsStarted = streams_.started();
    return c;
}

// Returns true when the message is dealt with here and false to leave it to the control service.
// RC packets are counted even with replies switched off; pings are recognised by their length of
// 12 bytes.
bool StationBoard::answer(std::uint64_t from, const Bytes& message, const ControlService::Reply& reply) {
    if (hasTag(message, "TAKE")) {
        streams_.startFor(from, board_.streamSink(from, 2), board_.streamSink(from, 3));
        return false;  // the control service notes it too
    }
    if (hasTag(message, "FREE")) {
        streams_.stopFor(from);
        return false;
    }
    if (boardsim::rcChannels(message)) {
        rc_.fetch_add(1);
        return true;
    }
    if (!repliesOn_) return false;
    const bool ping = message.size() == 12;
    if (ping) {
        std::lock_guard lock(mu_);
        pingArrivals_.push_back(std::chrono::steady_clock::now());
    }
    // True although nothing is sent: the ping is claimed, and its arrival is already recorded.
    if (ping && !answerPings_) return true;
    std::vector<Bytes> answers;
    {
        // setHealth() may change the health from another thread; the lock covers only building the
        // answers, not sending them.
        std::lock_guard lock(mu_);
        answers = replies_.answer(message);
    }
    if (answers.empty()) return false;
    if (ping) pings_.fetch_add(1);
    const std::chrono::milliseconds delay = pingDelay_;
    if (ping && delay.count() > 0) {
        {
            std::lock_guard lock(delayedMu_);
            for (const Bytes& a : answers) {
                // A delayed answer bypasses reply(), so the stream byte is put in front here: a
                // 12-byte answer becomes a datagram of 13.
                Bytes datagram(a.size() + 1, kControlStream);
                std::copy(a.begin(), a.end(), datagram.begin() + 1);
                delayed_.push_back({std::chrono::steady_clock::now() + delay, from, std::move(datagram)});
            }
        }
        delayedWake_.notify_all();
        return true;
    }
    for (const Bytes& a : answers) reply(a);
    return true;
}

LanBoard::LanBoard(StationBoardSettings settings, std::uint16_t videoPort)
    : settings_(std::move(settings)), videoPort_(videoPort) {
    replies_.health = settings_.health;
}

LanBoard::~LanBoard() { stop(); }

bool LanBoard::start(std::uint16_t port, std::string& error) {
    std::uint32_t address = 0;
    if (!socket_.bindRandomLoopback(port, address, error)) return false;
    if (!videoSocket_.bind(address, 0, error)) return false;
    // Must exist before the thread starts, because run() uses it without a check.
    streams_ = std::make_unique<SessionStreams>(settings_);
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

// The receiving thread is joined before the streams go, as it may start them, and the streams go
// before the sockets, as their sinks send through them. Calling it again is harmless; afterwards
// counts() reports zero for the stream counters.
void LanBoard::stop() {
    stop_ = true;
    socket_.wake();
    if (thread_.joinable()) thread_.join();
    streams_.reset();
    socket_.close();
    videoSocket_.close();
}

std::string LanBoard::address() const {
    const std::string text = socket_.local().toString();
    return text.substr(0, text.rfind(':'));
}

StationBoardCounts LanBoard::counts() const {
    StationBoardCounts c;
    c.pingsAnswered = pings_;
    c.rcPackets = rc_;
    if (streams_) {
        c.videoPackets = streams_->videoPackets();
        c.mavlinkFrames = streams_->mavlinkFrames();
        c.streamsStarted = streams_->started();
    }
    return c;
}

bool LanBoard::waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(waitMu_);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Polls as well as waits: the notification is sent without waitMu_, and stream counters
        // change without one, so a wake-up can be missed.
        changed_.wait_for(lock, 20ms);
    }
    return true;
}

void LanBoard::run() {
    Bytes buf;
    Endpoint from;
    std::optional<Endpoint> station;
    const Endpoint video = ipv4Endpoint(0x7f000001, videoPort_);
    while (!stop_) {
        if (!socket_.wait(100ms)) continue;
        while (socket_.receive(buf, from)) {
            if (!station || station->toString() != from.toString()) {
                // The station's RC socket: the replies and the telemetry go
                // back to it, the video to its pipeline's port.
                station = from;
                // The sink outlives this pass, while receive() overwrites `from` with each
                // datagram.
                const Endpoint to = from;
                // The id is fixed because there is one station at a time; a datagram from a new
                // endpoint replaces the running session.
                streams_->startFor(
                    1, [this, video](const Bytes& rtp) { videoSocket_.sendTo(video, rtp); },
                    [this, to](const Bytes& frame) {
                        Bytes reply = boardsim::mavlinkReply(frame);
                        socket_.sendTo(to, reply);
                    });
            }
            if (boardsim::rcChannels(buf)) {
                rc_.fetch_add(1);
            } else if (settings_.replies) {
                for (const Bytes& a : replies_.answer(buf)) {
                    // Counted before it goes: whoever has the reply sees it
                    // in the count.
                    if (buf.size() == 12) pings_.fetch_add(1);
                    socket_.sendTo(from, a);
                }
            }
        }
        changed_.notify_all();
    }
}

}  // namespace orvix::test
