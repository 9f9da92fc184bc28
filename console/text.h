// Text rules of the console's output and input: trimming, control-character
// removal for names that come from the network, quoting, padding by
// characters and case-insensitive name matching.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvix::console {

// The text without white space (blank, tab, line ends, vertical tab, form
// feed) at either end.
std::string trimSpace(std::string_view text);

// The text with every control character removed (C0, DEL and the C1 range
// U+0080..U+009F), so that a name from the network cannot move the cursor,
// clear the screen or fake a line of output. Bytes that are no valid UTF-8
// become U+FFFD.
std::string stripControl(std::string_view text);

// The text in double quotes with backslash escapes for quotes, backslashes,
// control characters and invalid UTF-8 bytes; printable characters stay.
std::string quoteText(std::string_view text);

// The text followed by spaces up to `width` characters (not bytes); longer
// texts stay as they are.
std::string padRight(std::string_view text, std::size_t width);

// True when both texts are equal under simple Unicode case folding
// (Latin, Greek and Cyrillic letters included).
bool equalFold(std::string_view a, std::string_view b);

}  // namespace orvix::console
