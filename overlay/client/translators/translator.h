// What the three system command translators (netsh, route, schtasks) share:
// reading their arguments and carrying them out with iproute2, run as
// argument vectors and never through a shell.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvix::translator {

// Exit code for a command line that the translator does not know.
inline constexpr int kBadCommandLine = 2;

// Prints "<program>: <message>" on standard error and returns code.
int report(std::string_view program, const std::string& message, int code = kBadCommandLine);

// The arguments after the program name.
std::vector<std::string> arguments(int argc, char** argv);

// Case-insensitive equality of ASCII words, as the Windows commands read
// their keywords.
bool sameWord(std::string_view a, std::string_view b);

// The text without one pair of surrounding double quotes.
std::string unquote(std::string_view text);

// Reads key=value arguments (keys lowered, values unquoted). False when an
// argument has no '=' or a key repeats.
bool keyValues(const std::vector<std::string>& args, std::size_t first,
               std::map<std::string, std::string>& out);

// The prefix length of a contiguous dotted network mask.
std::optional<int> prefixOfMask(std::string_view mask);

// The canonical dotted form of an IPv4 address text, or nothing.
std::optional<std::string> canonicalIpv4(std::string_view text);

// Runs iproute2's ip with these arguments; its exit code, or -1 with the
// reason on standard error. A failure is reported under program's name.
int runIp(std::string_view program, const std::vector<std::string>& args);

}  // namespace orvix::translator
