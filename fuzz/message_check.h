// Round-trip checks of the message records, shared by the packet and the
// message targets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvix::fuzz {

// Record code for a DeviceInfo read as a whole message; every other code
// is the packet type whose payload the record fills.
inline constexpr std::uint8_t kDeviceInfoRecord = 0;

// Parses the payload with the record that the packet type carries. When
// the parse succeeds, the record must marshal (never to an empty byte
// string), its bytes must parse to the same record, and where the format
// is canonical they must equal the input. Parsing into a record that
// already held other values must give the same outcome as parsing into a
// fresh one. Returns whether the payload parsed; false for types that
// carry no record.
bool checkRecord(std::uint8_t type, const std::uint8_t* data, std::size_t length);

}  // namespace orvix::fuzz
