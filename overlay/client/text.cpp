/*
 * Converts text between UTF-8 and UTF-16 one code point at a time, and trims, flattens or parses
 * short strings. Both conversions pass through a char32_t: malformed input becomes U+FFFD before
 * it reaches an append helper, so those helpers get only valid code points and check nothing
 * themselves. The functions share no state.
 */
#include "overlay/client/text.h"

#include <limits>

namespace orvix {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // The 20 bits left after the subtraction are split into two halves of 10: U+1F600 leaves
        // 0xF600, giving 0xD83D and 0xDE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // The lead byte takes the top 4 bits and each following byte takes 6: U+20AC becomes E2 82
        // AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one code point at text[i], advancing i past it. An ill-formed
// sequence consumes only its maximal valid prefix (at least one byte) and
// yields U+FFFD, the substitution that the Unicode standard recommends.
char32_t decodeUtf8(std::string_view text, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        // Reached by a stray continuation byte (80 to BF), by C0 and C1, which could only start
        // overlong forms, and by F5 and above.
        ++i;
        return kReplacement;
    }
    ++i;
    for (std::size_t k = 0; k < need; ++k) {
        if (i >= text.size()) return kReplacement;
        const auto b = static_cast<unsigned char>(text[i]);
        const unsigned char min = k == 0 ? lo : 0x80;
        const unsigned char max = k == 0 ? hi : 0xBF;
        // The offending byte is not consumed, so the next call decodes it afresh: E2 82 41 gives
        // one U+FFFD and then "A".
        if (b < min || b > max) return kReplacement;
        cp = (cp << 6) | (b & 0x3F);
        ++i;
    }
    return cp;
}

bool isLineBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Unlike isLineBlank, this also accepts VT and FF, as the standard conversion does in the C
// locale.
bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::u16string utf8ToWide(std::string_view text) {
    std::u16string out;
    // Enough for any input, since no sequence yields more UTF-16 units than it has bytes.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) appendUtf16(out, decodeUtf8(text, i));
    return out;
}

std::string wideToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Reverses the split in appendUtf16: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. The extra increment skips the low half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        appendUtf8(out, cp);
    }
    return out;
}

std::string trim(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && isLineBlank(text[b])) ++b;
    while (e > b && isLineBlank(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

std::string sanitizeLine(std::string_view text) {
    std::string out;
    bool pendingBlank = false;
    for (char c : text) {
        if (isLineBlank(c)) {
            // A blank is only remembered here and written before the next other character, so
            // leading and trailing runs vanish.
            pendingBlank = !out.empty();
            continue;
        }
        if (pendingBlank) out.push_back(' ');
        pendingBlank = false;
        out.push_back(c);
    }
    return out;
}

bool parseLeadingInt(std::string_view text, std::int32_t& value) {
    std::size_t i = 0;
    while (i < text.size() && isCSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t firstDigit = i;
    // The magnitude in 64 bits, capped just past the range, so INT32_MIN fits.
    std::int64_t acc = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // After an overflow the remaining digits are skipped without being added, which keeps acc
        // itself from overflowing.
        if (!overflow) {
            acc = acc * 10 + (text[i] - '0');
            if (acc > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1)
                overflow = true;
        }
    }
    if (i == firstDigit || overflow) return false;
    const std::int64_t v = negative ? -acc : acc;
    // The cap lets 2147483648 through for the negative case; without a minus sign it is rejected
    // here.
    if (v > std::numeric_limits<std::int32_t>::max()) return false;
    value = static_cast<std::int32_t>(v);
    return true;
}

}  // namespace orvix
