/*
 * Compares hexText with literal strings, covering empty input, a leading zero digit that must be
 * kept, and bytes above 0x7f, which would go wrong if treated as signed.
 */
#include "overlay/protocol/hex_text.h"

#include <gtest/gtest.h>

#include <vector>

#include "overlay/protocol/bytes.h"

namespace orvix {
namespace {

TEST(HexText, TwoLowercaseDigitsPerByteInOrder) {
    struct Case {
        Bytes bytes;
        const char* text;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{0x00}, "00"},
        {{0x0f, 0xa5, 0xff, 0x10}, "0fa5ff10"},
        {{0xde, 0xad, 0xbe, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89}, "deadbeef0123456789"},
    };
    for (const Case& c : cases) EXPECT_EQ(hexText(c.bytes.data(), c.bytes.size()), c.text);
}

}  // namespace
}  // namespace orvix
