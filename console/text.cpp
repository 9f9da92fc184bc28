/*
 * Cleans, quotes, pads and compares UTF-8 text for the console. Stripping, quoting and folding
 * walk the text through one decoder, nextChar, which moves forward by at least one byte, so their
 * loops end on any input. Each of them decides for itself what an ill-formed byte becomes: a
 * replacement character, a hex escape or a value of its own. Trimming looks at single bytes, and
 * padding is left to fmt.
 */
#include "console/text.h"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <vector>

#include <fmt/format.h>

namespace orvix::console {
namespace {

// Lies above U+10FFFF, so no decoded character can equal it.
constexpr char32_t kBad = 0xFFFFFFFF;

// Looks at ASCII white space only and ignores the locale; a no-break space, U+00A0, is not
// trimmed.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Decodes one UTF-8 character at text[i]; returns kBad and advances by one
// byte for anything ill-formed (overlong, surrogate, out of range, cut).
char32_t nextChar(std::string_view text, std::size_t& i) {
    // The index must be below text.size(). The cast matters because a plain char may be signed and
    // bytes from 0x80 up would turn negative.
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // min is the smallest value that needs this length, so a longer form of a smaller value can be
    // refused: C0 80 decodes to 0, below 0x80. For E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else { ++i; return kBad; }
    if (i + len > text.size()) { ++i; return kBad; }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        // Only the lead byte is skipped, so the byte that broke the sequence is decoded afresh: C3
        // 41 gives kBad, then 'A'.
        if ((b & 0xC0) != 0x80) { ++i; return kBad; }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return kBad; }
    i += len;
    return cp;
}

// Does not check its input; callers pass decoded characters or U+FFFD, which becomes EF BF BD.
void appendChar(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Works on decoded characters, so C2 9B counts as the control U+009B, while a lone byte 9B is
// ill-formed and does not get here.
bool isControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The C library's full Unicode case tables live in the C.UTF-8 locale; it
// is opened once for this use only, so the process locale stays untouched.
locale_t utf8Locale() {
    // A static local is initialised once even when several threads arrive together. The value is 0
    // if the system lacks this locale.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

char32_t fold(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    const locale_t loc = utf8Locale();
    // Without the locale, characters beyond ASCII match only themselves.
    if (loc == static_cast<locale_t>(0)) return cp;
    const auto wc = static_cast<wint_t>(cp);
    // Going up and then down joins letters that share one capital: both Greek small sigmas, U+03C2
    // and U+03C3, become U+03A3 and then U+03C3. Lowering alone would keep them apart.
    return static_cast<char32_t>(towlower_l(towupper_l(wc, loc), loc));
}

std::vector<char32_t> folded(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t cp = nextChar(text, i);
        // An invalid byte only matches the same byte.
        out.push_back(cp == kBad ? 0x110000 + static_cast<unsigned char>(text[at]) : fold(cp));
    }
    return out;
}

}  // namespace

std::string trimSpace(std::string_view text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && isSpace(text[b])) ++b;
    while (e > b && isSpace(text[e - 1])) --e;
    // For blank text b has reached e, and the result is empty.
    return std::string(text.substr(b, e - b));
}

// Tabs and line ends go too. Of ESC [2J only the harmless text [2J is left.
std::string stripControl(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = nextChar(text, i);
        if (cp == kBad) {
            // One bad byte grows to three here, so the result can be longer than the input.
            appendChar(out, 0xFFFD);
        } else if (!isControl(cp)) {
            appendChar(out, cp);
        }
    }
    return out;
}

std::string quoteText(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        // nextChar moves i, so the start is kept to find the raw byte again.
        const std::size_t at = i;
        const char32_t cp = nextChar(text, i);
        if (cp == kBad) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at]));
            continue;
        }
        switch (cp) {
            // Inside the switch, continue goes on with the for loop and skips the general cases
            // below.
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\a': out += "\\a"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\v': out += "\\v"; continue;
            default: break;
        }
        if (cp < 0x20 || cp == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp >= 0x80 && cp <= 0x9F) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
            appendChar(out, cp);
        }
    }
    out += '"';
    return out;
}

std::string padRight(std::string_view text, std::size_t width) {
    // fmt measures the text by characters: "né" is three bytes but gets two spaces at width 4.
    return fmt::format("{:<{}}", text, width);
}

// Characters are folded one to one, so "ß" and "ss" differ: one element against two.
bool equalFold(std::string_view a, std::string_view b) { return folded(a) == folded(b); }

}  // namespace orvix::console
