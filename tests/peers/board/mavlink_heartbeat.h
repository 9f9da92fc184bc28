// A MAVLink 2 HEARTBEAT frame, the bytes a board's flight controller sends
// once a second on the telemetry stream: start byte 0xFD, the header, the
// 9-byte payload and the CRC-16/MCRF4XX over header and payload with the
// message's extra byte.
#pragma once

#include <cstdint>

#include "overlay/protocol/bytes.h"

namespace orvix::test {

// A heartbeat of a ground rover (type 10, ArduPilot) with the given
// sequence number, armed or not.
Bytes mavlinkHeartbeat(std::uint8_t sequence, bool armed = false, std::uint8_t systemId = 1,
                       std::uint8_t componentId = 1);

}  // namespace orvix::test
