// What the soaks read of their own process: its resident size, and
// whether a sanitizer makes that size meaningless.
#pragma once

#include <fstream>
#include <string>

namespace orvix::test {

// The sanitizers keep freed memory and shadow state of their own, so the
// resident size says nothing about the program under them. g++ names them
// with macros, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
inline constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
inline constexpr bool kSanitized = false;
#endif

// The resident size of this process in KiB, -1 when /proc does not say.
inline long residentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace orvix::test
