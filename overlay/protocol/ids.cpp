/*
 * Converts MAC addresses, IPv4 addresses and CIDR blocks between text and integers, with the first
 * octet in the highest bits. MAC text is normalized, split at colons and read group by group in
 * one shared reader, which the two public variants wrap with their own error reporting. IPv4 text
 * has two paths: a lenient scanner in the style of the C conversions, and a strict one that takes
 * only plain decimal. The IPv4 and CIDR parsers write their outputs only after every check has
 * passed.
 */
#include "overlay/protocol/ids.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <optional>
#include <random>
#include <vector>

namespace orvix {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Upper-case digits give -1, so the text must have been lowered by normalizeMacText first.
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Lowers every character and turns '-' into ':'.
std::string normalizeMacText(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '-') c = ':';
    }
    return out;
}

// The groups are views into text, which must outlive them. Empty groups are kept: "a::b" gives
// three and an empty text gives one, so the count is always one more than the colons.
std::vector<std::string_view> splitGroups(std::string_view text) {
    std::vector<std::string_view> groups;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = text.find(':', start);
        if (colon == std::string_view::npos) {
            groups.push_back(text.substr(start));
            return groups;
        }
        groups.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
}

// One group as a byte: non-empty hex digits whose value fits one byte.
std::optional<std::uint8_t> parseGroup(std::string_view group) {
    if (group.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : group) {
        int digit = hexValue(c);
        // Checking before the multiply keeps value at 255 or less however long the group is: "0ff"
        // goes 0, 15, 255 and passes, while "100" reaches 16 and is refused at its third digit.
        if (digit < 0 || value > 15) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return static_cast<std::uint8_t>(value);
}

enum class MacFailure { None, GroupCount, BadGroup };

// The shared reading of both variants; on a bad group, badGroup names it.
MacFailure readMac(const std::string& normalized, std::uint64_t& id, std::string_view& badGroup) {
    std::vector<std::string_view> groups = splitGroups(normalized);
    if (groups.size() != 6) return MacFailure::GroupCount;
    std::uint64_t value = 0;
    for (std::string_view group : groups) {
        std::optional<std::uint8_t> byte = parseGroup(group);
        if (!byte) {
            badGroup = group;
            return MacFailure::BadGroup;
        }
        value = (value << 8) | *byte;
    }
    // Set only on success; the first group has ended up in bits 40 to 47.
    id = value;
    return MacFailure::None;
}

// The text in double quotes with escapes for quotes, backslashes and
// control bytes, as the console tool shows user input.
std::string quoteText(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // escaped like control bytes; as it is, they pass through unchanged.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string_view trimSpace(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// A decimal number after optional white space and an optional sign, as
// the C conversions read one. The magnitude saturates at ULONG_MAX.
struct ScannedNumber {
    bool negative = false;
    unsigned long magnitude = 0;
};

std::optional<ScannedNumber> scanDecimal(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && isSpace(text[pos])) ++pos;
    ScannedNumber n;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        n.negative = text[pos] == '-';
        ++pos;
    }
    if (pos >= text.size() || !isDigit(text[pos])) return std::nullopt;
    for (; pos < text.size() && isDigit(text[pos]); ++pos) {
        auto digit = static_cast<unsigned long>(text[pos] - '0');
        // Tested by division, since the product itself could overflow. Once at ULONG_MAX the test
        // holds for every further digit, so the value stays there while pos still moves past the
        // whole number.
        n.magnitude = n.magnitude > (ULONG_MAX - digit) / 10 ? ULONG_MAX : n.magnitude * 10 + digit;
    }
    return n;
}

// One number in the manner of scanf's %u. A negated non-zero value wraps
// there, so it comes out as out of range, which every caller refuses.
std::optional<unsigned long> scanUnsigned(std::string_view text, std::size_t& pos) {
    std::optional<ScannedNumber> n = scanDecimal(text, pos);
    if (!n) return std::nullopt;
    return n->negative && n->magnitude != 0 ? ULONG_MAX : n->magnitude;
}

// A plain decimal number without sign or leading zeros, at most max.
std::optional<unsigned> strictDecimal(std::string_view text, unsigned max) {
    // Three digits at most means value cannot pass 999, so the sum below cannot overflow. "0" is
    // accepted, "00" and "024" are not.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (!isDigit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > max) return std::nullopt;
    return value;
}

// The prefix after '/', read like a decimal string-to-integer conversion
// that stops at the first non-digit; out of the int range fails.
std::optional<long> leadingInteger(std::string_view text) {
    std::size_t pos = 0;
    std::optional<ScannedNumber> n = scanDecimal(text, pos);
    // The bound also makes the casts to long here and to int in parseCidr lossless.
    if (!n || n->magnitude > static_cast<unsigned long>(INT_MAX)) return std::nullopt;
    long value = static_cast<long>(n->magnitude);
    return n->negative ? -value : value;
}

std::string dotted(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (v >> 24) & 0xFF, (v >> 16) & 0xFF,
                  (v >> 8) & 0xFF, v & 0xFF);
    return buf;
}

}  // namespace

std::string formatMac(std::uint64_t id) {
    std::array<std::uint8_t, 6> b = macBytes(id);
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
                  b[5]);
    return buf;
}

std::array<std::uint8_t, 6> macBytes(std::uint64_t id) {
    std::array<std::uint8_t, 6> b{};
    // Byte 0 takes bits 40 to 47 and the cast keeps the low eight of each shift, so bits of id
    // above 47 are ignored.
    for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(id >> (8 * (5 - i)));
    return b;
}

std::uint64_t macFromBytes(const std::array<std::uint8_t, 6>& bytes) {
    std::uint64_t id = 0;
    for (std::uint8_t b : bytes) id = (id << 8) | b;
    return id;
}

std::uint64_t parseMac(std::string_view text, bool* ok) {
    std::uint64_t id = 0;
    std::string_view badGroup;
    // The normalized text is a temporary, so badGroup must not be read after this statement.
    bool good = readMac(normalizeMacText(text), id, badGroup) == MacFailure::None;
    if (ok) *ok = good;
    // Zero is also the value of 00:00:00:00:00:00, so only ok tells that address from a failure.
    return good ? id : 0;
}

std::uint64_t parseMacWithReason(std::string_view text, std::string& error, bool* ok) {
    // Kept in a local because badGroup points into it and is quoted below. Only this variant
    // trims; parseMac refuses surrounding white space.
    std::string normalized = normalizeMacText(trimSpace(text));
    std::uint64_t id = 0;
    std::string_view badGroup;
    MacFailure failure = readMac(normalized, id, badGroup);
    if (ok) *ok = failure == MacFailure::None;
    switch (failure) {
        case MacFailure::None:
            return id;
        case MacFailure::GroupCount:
            error = "orvix: invalid MAC " + quoteText(normalized);
            return 0;
        case MacFailure::BadGroup:
            error = "orvix: invalid MAC " + quoteText(normalized) + ": group " +
                    quoteText(badGroup) + " is not a hexadecimal byte";
            return 0;
    }
    return 0;
}

std::uint64_t randomMac() {
    std::random_device source;
    std::array<std::uint8_t, 6> b{};
    for (std::uint8_t& v : b) v = static_cast<std::uint8_t>(source());
    // Sets the locally administered bit and clears the multicast bit, leaving 40 random bits in
    // the other five bytes.
    b[0] = 0x02;
    return macFromBytes(b);
}

std::string uintToIp(std::uint32_t ip) { return dotted(ip); }

bool parseIpv4(std::string_view text, std::uint32_t& ip) {
    std::size_t pos = 0;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        // White space, a plus sign and leading zeros are accepted before each octet, and "010"
        // reads as decimal 10.
        std::optional<unsigned long> octet = scanUnsigned(text, pos);
        if (!octet || *octet > 255) return false;
        value = (value << 8) | static_cast<std::uint32_t>(*octet);
    }
    if (pos != text.size()) return false;
    ip = value;
    return true;
}

std::uint32_t maskForPrefix(int prefix) {
    // Handled apart because shifting a 32-bit value by 32 is undefined. For prefix 24 the shift
    // below is 8, giving 0xFFFFFF00.
    if (prefix <= 0) return 0;
    if (prefix >= 32) return 0xFFFFFFFFu;
    return 0xFFFFFFFFu << (32 - prefix);
}

bool parseCidr(std::string_view text, std::uint32_t& network, int& prefix) {
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    std::uint32_t address = 0;
    if (!parseIpv4(text.substr(0, slash), address)) return false;
    std::optional<long> bits = leadingInteger(text.substr(slash + 1));
    if (!bits || *bits < 0 || *bits > 32) return false;
    prefix = static_cast<int>(*bits);
    network = address & maskForPrefix(prefix);
    return true;
}

bool parseCidrStrict(std::string_view text, std::uint32_t& network, int& prefix) {
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view address = text.substr(0, slash);
    std::uint32_t value = 0;
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        // The last octet takes everything that remains, so for "1.2.3.4.5" it is "4.5", which
        // strictDecimal refuses at the dot. A missing dot earlier gives npos and fails.
        std::size_t end = i < 3 ? address.find('.', start) : address.size();
        if (end == std::string_view::npos) return false;
        std::optional<unsigned> octet = strictDecimal(address.substr(start, end - start), 255);
        if (!octet) return false;
        value = (value << 8) | *octet;
        start = end + 1;
    }
    std::optional<unsigned> bits = strictDecimal(text.substr(slash + 1), 32);
    if (!bits) return false;
    prefix = static_cast<int>(*bits);
    network = value & maskForPrefix(prefix);
    return true;
}

std::string dottedMask(int prefix) {
    if (prefix < 1) return "0.0.0.0";
    if (prefix >= 32) return "255.255.255.255";
    return dotted(maskForPrefix(prefix));
}

std::int64_t unixSeconds() {
    using namespace std::chrono;
    // This is wall-clock time, which can jump backwards when the system clock is set, so the
    // difference between two calls may be negative.
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace orvix
