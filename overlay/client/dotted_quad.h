// The strict dotted IPv4 form that the adapter's command lines accept.
#pragma once

#include <string_view>

namespace orvix {

// True for exactly four decimal numbers of 0 to 255 joined by dots, each of
// 1 to 3 digits, and no other character: text that cannot carry a second
// word or option into a command line.
bool isDottedQuad(std::string_view text);

}  // namespace orvix
