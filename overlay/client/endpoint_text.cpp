/*
 * Splits endpoint text at its last colon and sets the outputs only after the checks pass.
 */
#include "overlay/client/local_net.h"
#include "overlay/client/text.h"

namespace orvix {

bool splitEndpoint(std::string_view text, std::string& host, std::uint16_t& port) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
    std::int32_t value = 0;
    if (!parseLeadingInt(text.substr(colon + 1), value)) return false;
    if (value < 1 || value > 65535) return false;
    // For "[::1]:443" the host keeps its brackets and becomes "[::1]".
    host = std::string(text.substr(0, colon));
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace orvix
