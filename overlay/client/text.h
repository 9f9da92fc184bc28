// Text helpers of the client platform: UTF-8 and UTF-16 conversion, the
// trimming rules that the state and configuration files share, and the
// standard leading-integer reading used by the file and endpoint parsers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvix {

// The UTF-16 form of a UTF-8 text. Each ill-formed sequence becomes one
// U+FFFD (per maximal subpart), so bad input never yields an empty text;
// an empty input gives an empty output.
std::u16string utf8ToWide(std::string_view text);

// The UTF-8 form of a UTF-16 text; an unpaired surrogate becomes U+FFFD.
std::string wideToUtf8(std::u16string_view text);

// The text without the spaces, tabs, carriage returns and line feeds at
// either end; every other character (NUL, VT, FF, non-ASCII) stays.
std::string trim(std::string_view text);

// A text that can stand on one line of a key = value file: TAB, LF, CR and
// space at either end dropped, every inner run of them made one space.
std::string sanitizeLine(std::string_view text);

// Reads a decimal integer the way a standard string-to-integer conversion
// does: leading white space, an optional sign, digits up to the first other
// character. False when there is no digit or the value does not fit in a
// signed 32-bit integer; value is set only on success.
bool parseLeadingInt(std::string_view text, std::int32_t& value);

}  // namespace orvix
