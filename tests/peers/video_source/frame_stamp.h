// A picture's number drawn into the picture itself, so that a receiver can
// tell which frame it shows after encoding, sending and decoding: a band
// across the top holds 16 blocks for the number's bits (white 1, black 0)
// and 16 more for their complement, which a reader checks.
#pragma once

#include <cstdint>
#include <optional>

namespace orvix::test {

// Writes the stamp into the luma and chroma planes of an I420 picture.
void drawFrameStamp(std::uint16_t number, std::uint8_t* y, int yStride, std::uint8_t* u,
                    int uStride, std::uint8_t* v, int vStride, int width, int height);

// Reads the stamp from a picture of 32-bit pixels in blue, green, red,
// alpha byte order; nothing when a block is unclear or the complement
// does not match.
std::optional<std::uint16_t> readFrameStamp(const std::uint8_t* bgra, int stride, int width,
                                            int height);

}  // namespace orvix::test
