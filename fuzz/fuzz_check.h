// The one way a fuzz target reports a broken invariant: a line naming the
// check, then abort, which libFuzzer records as a crash with its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#define FUZZ_CHECK(cond)                                                                        \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

namespace orvix::fuzz {

// A heap copy of exactly `length` bytes, so that AddressSanitizer catches a
// read even one byte past the end (a vector's spare capacity would hide it).
class ExactCopy {
public:
    ExactCopy(const std::uint8_t* data, std::size_t length)
        : bytes_(new std::uint8_t[length ? length : 1]), length_(length) {
        if (length) std::memcpy(bytes_.get(), data, length);
    }
    const std::uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return length_; }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t length_;
};

}  // namespace orvix::fuzz
