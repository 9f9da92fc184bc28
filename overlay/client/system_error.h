// The error texts of the platform layer: the failed step or call, the
// system's own description and its code in decimal.
#pragma once

#include <string>
#include <string_view>

namespace orvix {

// "<what>: <description> (<code>)", for instance
// "open /x/device.id: Permission denied (13)".
std::string systemErrorText(std::string_view what, int code);

}  // namespace orvix
