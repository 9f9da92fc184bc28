// Hex text to bytes and back, for writing published test vectors.
#pragma once

#include <string>
#include <string_view>

#include "overlay/protocol/bytes.h"

namespace orvix::test {

inline Bytes unhex(std::string_view text) {
    // Setting bit 0x20 turns 'A' into 'a', so both cases decode. Nothing is validated: pass hex
    // digits only.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    Bytes out;
    // Takes two digits at a time, so "af82" gives 0xaf, 0x82, and an odd last digit is dropped.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    return out;
}

template <typename Container>
std::string hex(const Container& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace orvix::test
