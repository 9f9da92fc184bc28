// The board's side of the RC link, as pure functions for the test board
// and the station's tests: what the board answers to each datagram the
// station sends on the control stream, and the replies it sends on its own.
// Written from the datagram layouts, with no code shared with the station.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "overlay/protocol/bytes.h"

namespace boardsim {

using orvix::Bytes;

// What the board measures of itself for the ping reply.
struct BoardHealth {
    float cpuLoad = 0;      // percent
    float temperature = 0;  // degrees Celsius
};

// The 20-byte reply to a 12-byte ping request: the request echoed, then
// the CPU load and the temperature as little-endian floats. Empty for any
// other datagram.
Bytes pingReply(const Bytes& request, const BoardHealth& health);

// The 16 CRSF channel values of a 32-byte RC channel packet.
std::optional<std::array<std::uint16_t, 16>> rcChannels(const Bytes& datagram);

// The switch of a 4-byte "DET" command: true on (byte 1), false off.
std::optional<bool> detectionSwitch(const Bytes& datagram);

// "DETS" and the state character.
Bytes detectionStateReply(char state);

// One detection box as the board reports it.
struct Box {
    double x = 0, y = 0, w = 0, h = 0;  // normalised, top-left corner
    double conf = 0;
    int c = 0;  // class index
};

// "DETR" and a compact JSON array of the boxes.
Bytes detectionsReply(const std::vector<Box>& boxes);

// "DETR" and any text, for malformed replies.
Bytes detectionsReplyText(const std::string& json);

// "MAVL" and the bytes of one or more MAVLink frames.
Bytes mavlinkReply(const Bytes& frames);

// The board's answers to one datagram from the station, given its state:
// a ping reply to a ping request, "DETS" with '1' or '0' to a "DET" (whose
// switch it also keeps), nothing to an RC channel packet or anything else.
struct BoardReplies {
    BoardHealth health;
    char detectionState = '0';
    std::vector<Bytes> answer(const Bytes& fromStation);
};

}  // namespace boardsim
