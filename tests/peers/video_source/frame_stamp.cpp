/*
 * Draws a 16-bit number as a row of 32 light and dark blocks and reads it back from a decoded
 * picture. Both sides work out the band and block sizes from the picture's dimensions through the
 * same formulas, so these must change together.
 */
#include "tests/peers/video_source/frame_stamp.h"

#include <algorithm>
#include <cstring>

namespace orvix::test {
namespace {

constexpr int kBits = 16;
constexpr int kBlocks = 2 * kBits;
// Studio-range luma of the two block shades; the readers threshold well
// inside them so that coding noise does not flip a bit.
constexpr std::uint8_t kWhite = 235;
constexpr std::uint8_t kBlack = 16;
constexpr int kClearlyWhite = 170;
constexpr int kClearlyBlack = 85;

// Even, so that half as many chroma rows cover it exactly: height 720 gives 60, while 180 gives 14
// and is raised to 16.
int bandHeight(int height) { return std::max(16, (height / 12) & ~1); }

// Block 0 is the lowest bit. For number 5, blocks 0 and 2 are white and their partners 16 and 18
// black.
bool bitOf(std::uint16_t number, int block) {
    const bool bit = (number >> (block % kBits)) & 1;
    return block < kBits ? bit : !bit;
}

}  // namespace

void drawFrameStamp(std::uint16_t number, std::uint8_t* y, int yStride, std::uint8_t* u,
                    int uStride, std::uint8_t* v, int vStride, int width, int height) {
    const int band = std::min(bandHeight(height), height);
    const int blockWidth = width / kBlocks;
    // Pictures narrower than 64 pixels stay unstamped, and the reader refuses them too.
    if (blockWidth < 2) return;
    for (int row = 0; row < band; ++row) {
        std::uint8_t* line = y + static_cast<std::ptrdiff_t>(row) * yStride;
        for (int b = 0; b < kBlocks; ++b)
            std::memset(line + b * blockWidth, bitOf(number, b) ? kWhite : kBlack, blockWidth);
    }
    // Grey chroma keeps the blocks free of colour.
    for (int row = 0; row < band / 2; ++row) {
        std::memset(u + static_cast<std::ptrdiff_t>(row) * uStride, 128, width / 2);
        std::memset(v + static_cast<std::ptrdiff_t>(row) * vStride, 128, width / 2);
    }
}

std::optional<std::uint16_t> readFrameStamp(const std::uint8_t* bgra, int stride, int width,
                                            int height) {
    const int band = bandHeight(height);
    const int blockWidth = width / kBlocks;
    if (blockWidth < 2 || band > height) return std::nullopt;
    std::uint32_t bits = 0;
    for (int b = 0; b < kBlocks; ++b) {
        const int cx = b * blockWidth + blockWidth / 2;
        const int cy = band / 2;
        int sum = 0;
        for (int dy = -1; dy <= 1; ++dy) {
            const std::uint8_t* p = bgra + static_cast<std::ptrdiff_t>(cy + dy) * stride + cx * 4;
            sum += p[0] + p[1] + p[2];
        }
        // Mean of three colour bytes in three rows at the block's centre, away from edges blurred
        // by coding.
        const int luma = sum / 9;
        if (luma >= kClearlyWhite) bits |= 1u << b;
        else if (luma > kClearlyBlack) return std::nullopt;
    }
    const std::uint16_t number = bits & 0xFFFF;
    const std::uint16_t complement = static_cast<std::uint16_t>(bits >> kBits);
    // Number 5 reads as 0xFFFA0005 and passes; an all-black or all-white band fails.
    if (static_cast<std::uint16_t>(~number) != complement) return std::nullopt;
    return number;
}

}  // namespace orvix::test
