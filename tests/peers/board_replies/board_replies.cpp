/*
 * Builds the datagrams a simulated board sends and decodes the ones it gets, with byte order and
 * tags written out by hand. The answer method is the dispatcher: a datagram's length marks a ping
 * request, a tag marks a detection switch, and whatever matches neither gets an empty list. The
 * builders keep no state; only BoardReplies remembers the last switch, in detectionState, between
 * calls.
 */
#include "tests/peers/board_replies/board_replies.h"

#include <cstdio>
#include <cstring>

namespace boardsim {

namespace {

constexpr std::size_t kPingRequestSize = 12;
constexpr std::size_t kRcPacketSize = 32;

Bytes tagged(const char* tag, const Bytes& payload) {
    Bytes out(tag, tag + std::strlen(tag));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

void appendFloat(Bytes& out, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // Shifting puts the low byte first whatever the host's byte order: 1.0f has the bits
    // 0x3f800000 and goes out as 00 00 80 3f.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

std::string number(double v) {
    char text[40];
    // Seventeen significant digits let a double be read back exactly, so 0.1 is written as
    // 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

}  // namespace

Bytes pingReply(const Bytes& request, const BoardHealth& health) {
    if (request.size() != kPingRequestSize) return {};
    Bytes reply = request;
    appendFloat(reply, health.cpuLoad);
    appendFloat(reply, health.temperature);
    return reply;
}

std::optional<std::array<std::uint16_t, 16>> rcChannels(const Bytes& datagram) {
    if (datagram.size() != kRcPacketSize) return std::nullopt;
    std::array<std::uint16_t, 16> values;
    for (int i = 0; i < 16; ++i)
        values[i] = static_cast<std::uint16_t>(datagram[2 * i] | (datagram[2 * i + 1] << 8));
    return values;
}

std::optional<bool> detectionSwitch(const Bytes& datagram) {
    if (datagram.size() != 4 || std::memcmp(datagram.data(), "DET", 3) != 0) return std::nullopt;
    return datagram[3] != 0;
}

Bytes detectionStateReply(char state) {
    return tagged("DETS", Bytes{static_cast<std::uint8_t>(state)});
}

Bytes detectionsReply(const std::vector<Box>& boxes) {
    std::string json = "[";
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const Box& b = boxes[i];
        if (i) json += ',';
        json += "{\"x\":" + number(b.x) + ",\"y\":" + number(b.y) + ",\"w\":" + number(b.w) +
                ",\"h\":" + number(b.h) + ",\"conf\":" + number(b.conf) + ",\"c\":" + std::to_string(b.c) + "}";
    }
    json += ']';
    return detectionsReplyText(json);
}

Bytes detectionsReplyText(const std::string& json) { return tagged("DETR", Bytes(json.begin(), json.end())); }

Bytes mavlinkReply(const Bytes& frames) { return tagged("MAVL", frames); }

std::vector<Bytes> BoardReplies::answer(const Bytes& fromStation) {
    // Length alone decides here, and it cannot take a switch command away, since that is 4 bytes
    // long.
    if (fromStation.size() == kPingRequestSize) return {pingReply(fromStation, health)};
    if (const auto on = detectionSwitch(fromStation)) {
        detectionState = *on ? '1' : '0';
        return {detectionStateReply(detectionState)};
    }
    return {};
}

}  // namespace boardsim
