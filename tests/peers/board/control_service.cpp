/*
 * Plays the control side of a board for the tests. A message from the board's stream handler
 * enters onMessage, is recorded, then offered to the added answerers and finally to the built-in
 * tags. Replies go back through the send function that came with the message. One mutex guards all
 * state, so the test thread reads copies while the board thread keeps writing.
 */
#include "tests/peers/board/control_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace orvix::test {
namespace {

bool hasTag(const Bytes& message, const std::string& tag) {
    return message.size() >= tag.size() && std::equal(tag.begin(), tag.end(), message.begin());
}

// The digits after "BCR" as a number; nullopt for anything else.
std::optional<int> hintValue(const Bytes& message) {
    // At most nine digits are taken, so the value stays below the int limit: 999999999 fits.
    // "BCR2500" gives 2500, while "BCR" alone or "BCR25x" gives nothing. The caller has already
    // matched the tag.
    if (message.size() <= 3 || message.size() > 3 + 9) return std::nullopt;
    int value = 0;
    for (std::size_t i = 3; i < message.size(); ++i) {
        if (!std::isdigit(message[i])) return std::nullopt;
        value = value * 10 + (message[i] - '0');
    }
    return value;
}

}  // namespace

ControlService::ControlService() : settings_(settingsDocument(2500)) {}

void ControlService::attachTo(TestBoard& board) {
    board.setStreamHandler(kControlStream, [this](std::uint64_t from, const Bytes& payload, const BoardSend& send) {
        onMessage(from, payload, send);
    });
}

void ControlService::addAnswerer(Answerer answerer) {
    std::lock_guard<std::mutex> lock(mu_);
    answerers_.push_back(std::move(answerer));
}

void ControlService::setSettingsDocument(std::string json) {
    std::lock_guard<std::mutex> lock(mu_);
    settings_ = std::move(json);
}

// ordered_json keeps the keys in insertion order, where plain json would sort them.
std::string ControlService::settingsDocument(int rtpBitrate) {
    // The keys a board's software reports, in its order.
    nlohmann::ordered_json doc;
    doc["version"] = "test-board 1.0";
    doc["mode"] = "rover";
    doc["protocol"] = "mavlink";
    doc["serial_port"] = "/dev/ttyAMA0";
    doc["baud_rate"] = 115200;
    doc["packet_rate"] = 50;
    doc["video_device"] = "/dev/video0";
    doc["video_format"] = "image/jpeg";
    doc["rtp_width"] = 1280;
    doc["rtp_height"] = 720;
    doc["rtp_fps"] = 30;
    doc["rtp_bitrate"] = rtpBitrate;
    doc["failsafe_enabled"] = true;
    doc["failsafe_timeout"] = 2;
    doc["failsafe_joystick_enabled"] = false;
    doc["failsafe_joystick_timeout"] = 0;
    doc["wifi_ap_enabled"] = false;
    return doc.dump();
}

std::vector<ControlMessage> ControlService::received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

std::vector<ControlMessage> ControlService::receivedWithTag(const std::string& tag) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<ControlMessage> out;
    for (const ControlMessage& m : received_)
        if (hasTag(m.bytes, tag)) out.push_back(m);
    return out;
}

std::vector<int> ControlService::bitrateHints() const {
    std::lock_guard<std::mutex> lock(mu_);
    return hints_;
}

std::optional<std::uint64_t> ControlService::takenBy() const {
    std::lock_guard<std::mutex> lock(mu_);
    return takenBy_;
}

void ControlService::onMessage(std::uint64_t from, const Bytes& message, const BoardSend& send) {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before anyone answers, so received() also shows messages that an answerer takes or
    // that match no tag.
    received_.push_back({from, message});
    const Reply reply = [&](const Bytes& answer) {
        // The buffer starts filled with the stream byte and the answer overwrites it from index 1,
        // so a 4-byte "SETS" goes out as 5 bytes.
        Bytes datagram(answer.size() + 1, kControlStream);
        std::copy(answer.begin(), answer.end(), datagram.begin() + 1);
        send(from, datagram);
    };
    // The first answerer to return true ends the handling, so an added one can replace a built-in
    // answer.
    for (const Answerer& answerer : answerers_)
        if (answerer(from, message, reply)) return;
    if (hasTag(message, "GETS")) {
        reply(textBytes("SETS" + settings_));
    } else if (hasTag(message, "TAKE")) {
        takenBy_ = from;
    } else if (hasTag(message, "FREE")) {
        // Only the current holder can free the board: if station 1 takes, station 2 takes and
        // station 1 frees, station 2 still holds it.
        if (takenBy_ == from) takenBy_.reset();
    } else if (hasTag(message, "BCR")) {
        if (const auto hint = hintValue(message)) hints_.push_back(*hint);
    }
}

}  // namespace orvix::test
