#include "overlay/client/system_error.h"

#include <cstring>

namespace orvix {

std::string systemErrorText(std::string_view what, int code) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    std::string out(what);
    out += ": ";
    out += text;
    out += " (";
    out += std::to_string(code);
    out += ')';
    return out;
}

}  // namespace orvix
