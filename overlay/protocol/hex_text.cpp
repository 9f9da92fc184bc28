/*
 * Looks up each byte's high nibble, then its low one, so 0x0a gives "0a" with its leading zero
 * kept.
 */
#include "overlay/protocol/hex_text.h"

namespace orvix {

std::string hexText(const std::uint8_t* data, std::size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0x0f]);
    }
    return out;
}

}  // namespace orvix
