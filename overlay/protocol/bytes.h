// The library's byte string: an owned, growable sequence of unsigned bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace orvix {

using Bytes = std::vector<std::uint8_t>;

}  // namespace orvix
