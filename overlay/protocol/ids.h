// Device ids (48-bit overlay addresses written like MAC addresses), IPv4
// addresses, prefixes and masks between text and numbers, and the current
// Unix time. An IPv4 address as a number is a host value with the first
// octet in the top byte.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvix {

// "xx:xx:xx:xx:xx:xx" over the low 48 bits of the id, lowercase hex.
std::string formatMac(std::uint64_t id);

// The six bytes of the id's low 48 bits, most significant first.
std::array<std::uint8_t, 6> macBytes(std::uint64_t id);

// The inverse of macBytes.
std::uint64_t macFromBytes(const std::array<std::uint8_t, 6>& bytes);

// The id written in the text, or 0 on failure; *ok (when given) receives
// the outcome. Case-insensitive; '-' and ':' both separate; exactly six
// groups, each a non-empty run of hex digits whose value fits one byte.
// Nothing is trimmed.
std::uint64_t parseMac(std::string_view text, bool* ok = nullptr);

// The console tool's reading: the same rules after trimming white space
// around the text, and on failure a text for the user in error:
// "orvix: invalid MAC \"...\"" for a wrong group count, or
// "orvix: invalid MAC \"...\": <cause>" for a group that is not a byte.
std::uint64_t parseMacWithReason(std::string_view text, std::string& error,
                                 bool* ok = nullptr);

// A new random device id: 0x02 followed by five bytes from the platform's
// non-deterministic random source.
std::uint64_t randomMac();

// "a.b.c.d", the octets from the top byte down.
std::string uintToIp(std::uint32_t ip);

// The address of a dotted-quad text: four decimal numbers of at most 255
// separated by '.', each optionally preceded by white space or a sign,
// with nothing after the fourth.
bool parseIpv4(std::string_view text, std::uint32_t& ip);

// The network mask of a prefix length: 0 for p <= 0, all ones for p >= 32.
std::uint32_t maskForPrefix(int prefix);

// Network address (host bits cleared) and prefix length of "a.b.c.d/p".
// The prefix is read like a decimal string-to-integer conversion: leading
// white space and a sign are accepted and anything after the digits is
// ignored; it must lie in 0..32.
bool parseCidr(std::string_view text, std::uint32_t& network, int& prefix);

// The console tool's reading: only a strictly formed text is accepted
// (octets and prefix in plain decimal without leading zeros, nothing
// before, between or after); an accepted text gives the same result as
// parseCidr.
bool parseCidrStrict(std::string_view text, std::uint32_t& network, int& prefix);

// The mask of a prefix length as dotted-quad text: 0.0.0.0 below 1,
// 255.255.255.255 from 32.
std::string dottedMask(int prefix);

// The current Unix time in whole seconds.
std::int64_t unixSeconds();

}  // namespace orvix
