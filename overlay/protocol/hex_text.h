// Bytes as lowercase hexadecimal text, two digits a byte: key and salt
// fingerprints in the logs, network passwords, hashed serials.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvix {

// The length bytes at data as 2 * length lowercase hex digits, first byte
// first; empty for a length of 0.
std::string hexText(const std::uint8_t* data, std::size_t length);

}  // namespace orvix
