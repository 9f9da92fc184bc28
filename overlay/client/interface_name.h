// The kernel's rules for a network interface name. Every adapter name is
// checked against them before a command line, an ioctl or a file path uses
// it, so a name can never smuggle in an option, a path or a second word.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvix {

// Longest interface name the kernel accepts (IFNAMSIZ less its NUL).
inline constexpr std::size_t kMaxInterfaceNameLength = 15;

// True when the kernel would accept the name for an interface: 1 to 15
// bytes, no '/', no ':' (alias syntax), no white space or control byte,
// and neither "." nor "..".
inline bool isValidInterfaceName(std::string_view name) {
    if (name.empty() || name.size() > kMaxInterfaceNameLength) return false;
    if (name == "." || name == "..") return false;
    for (unsigned char c : name) {
        if (c == '/' || c == ':' || c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

}  // namespace orvix
