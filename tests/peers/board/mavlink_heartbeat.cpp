#include "tests/peers/board/mavlink_heartbeat.h"

namespace orvix::test {
namespace {

constexpr std::uint8_t kStartV2 = 0xfd;
constexpr std::uint8_t kHeartbeatCrcExtra = 50;

void crcAccumulate(std::uint16_t& crc, std::uint8_t byte) {
    std::uint8_t t = byte ^ static_cast<std::uint8_t>(crc & 0xff);
    t ^= static_cast<std::uint8_t>(t << 4);
    crc = static_cast<std::uint16_t>((crc >> 8) ^ (t << 8) ^ (t << 3) ^ (t >> 4));
}

}  // namespace

Bytes mavlinkHeartbeat(std::uint8_t sequence, bool armed, std::uint8_t systemId, std::uint8_t componentId) {
    const Bytes payload = {
        0, 0, 0, 0,                                    // custom_mode
        10,                                            // type: ground rover
        3,                                             // autopilot: ArduPilot
        static_cast<std::uint8_t>(armed ? 0x81 : 0x01),  // base_mode: custom mode, armed
        4,                                             // system_status: active
        3,                                             // mavlink_version
    };
    Bytes frame = {kStartV2, static_cast<std::uint8_t>(payload.size()), 0, 0, sequence, systemId, componentId,
                   0, 0, 0};  // message id 0, three bytes
    // Appended a byte at a time: g++ 12 misreads the bounds of a range
    // insert into a vector built from a list (-Warray-bounds).
    for (std::uint8_t b : payload) frame.push_back(b);
    std::uint16_t crc = 0xffff;
    for (std::size_t i = 1; i < frame.size(); ++i) crcAccumulate(crc, frame[i]);
    crcAccumulate(crc, kHeartbeatCrcExtra);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xff));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

}  // namespace orvix::test
