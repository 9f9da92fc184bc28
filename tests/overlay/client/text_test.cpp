/*
 * Pins down the text helpers with literal inputs and results: conversion between UTF-8 and UTF-16,
 * trimming, folding to one line and reading a leading integer. Broken text is expected to give
 * U+FFFD in either direction rather than an error, and a number that can't be read must leave the
 * caller's variable alone.
 */
#include <gtest/gtest.h>

#include "overlay/client/text.h"

namespace orvix {
namespace {

TEST(Utf8ToWide, ConvertsEveryPlane) {
    EXPECT_EQ(utf8ToWide(""), u"");
    EXPECT_EQ(utf8ToWide("ORVIX"), u"ORVIX");
    EXPECT_EQ(utf8ToWide("\xd0\xbf\xd1\x80\xd0\xb8"), u"\u043f\u0440\u0438");
    EXPECT_EQ(utf8ToWide("\xe2\x80\xa2"), u"\u2022");
    // Lies beyond U+FFFF, so the expected text is two char16_t units, the surrogate pair D83D
    // DE81.
    EXPECT_EQ(utf8ToWide("\xf0\x9f\x9a\x81"), u"\U0001F681");
}

struct BadUtf8Case {
    const char* name;
    std::string input;
    std::u16string expected;
};

class Utf8ToWideBadInput : public ::testing::TestWithParam<BadUtf8Case> {};

TEST_P(Utf8ToWideBadInput, ReplacesEachBadSequence) {
    EXPECT_EQ(utf8ToWide(GetParam().input), GetParam().expected);
}

// A cut-off but so far valid sequence is replaced as a whole: E2 80 gives one U+FFFD. Where the
// second byte can't follow the first, each byte is replaced on its own, so ED A0 80 gives three.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ToWideBadInput,
    ::testing::Values(
        BadUtf8Case{"lone_continuation", "a\x80z", u"a\uFFFDz"},
        BadUtf8Case{"truncated_at_end", "a\xe2\x80", u"a\uFFFD"},
        BadUtf8Case{"truncated_inside", "\xe2\x80z", u"\uFFFDz"},
        BadUtf8Case{"overlong_slash", "\xc0\xaf", u"\uFFFD\uFFFD"},
        BadUtf8Case{"surrogate_encoded", "\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},
        BadUtf8Case{"above_unicode", "\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        BadUtf8Case{"invalid_byte", "\xff", u"\uFFFD"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WideToUtf8, RoundTripsAndReplacesLoneSurrogates) {
    const std::string text = "Tarvex \xd0\xbf\xd1\x80\xd0\xb8 \xf0\x9f\x9a\x81";
    EXPECT_EQ(wideToUtf8(utf8ToWide(text)), text);
    EXPECT_EQ(wideToUtf8(u""), "");
    EXPECT_EQ(wideToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xef\xbf\xbdx");
    EXPECT_EQ(wideToUtf8(std::u16string(1, char16_t(0xDC00))), "\xef\xbf\xbd");
}

TEST(Trim, RemovesOnlyLineBlanks) {
    EXPECT_EQ(trim(" \t\r\n"), "");
    EXPECT_EQ(trim("\r\n a b \t"), "a b");
    // The length is given because the text starts with a NUL, which would otherwise end it at
    // once.
    EXPECT_EQ(trim(std::string("\0x\v\f", 4)), std::string("\0x\v\f", 4));
}

TEST(SanitizeLine, OneLineWithSingleSpaces) {
    EXPECT_EQ(sanitizeLine("  My   field\tnet \r\n"), "My field net");
    EXPECT_EQ(sanitizeLine(" \t "), "");
    EXPECT_EQ(sanitizeLine("a\r\nb"), "a b");
    EXPECT_EQ(sanitizeLine("a\vb"), "a\vb");
}

struct IntCase {
    const char* text;
    bool ok;
    // Compared only when ok is true; the 0 in the failing cases is a filler.
    std::int32_t value;
};

class ParseLeadingInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(ParseLeadingInt, ReadsLikeStrtol) {
    // 77 appears in none of the cases, so finding it afterwards shows that a failed parse wrote
    // nothing.
    std::int32_t value = 77;
    EXPECT_EQ(parseLeadingInt(GetParam().text, value), GetParam().ok) << GetParam().text;
    EXPECT_EQ(value, GetParam().ok ? GetParam().value : 77);
}

// Both 32-bit limits are read and the values one step beyond them are refused, not clamped. The
// minimum is written as -2147483647 - 1 because 2147483648 does not fit an int.
INSTANTIATE_TEST_SUITE_P(Cases, ParseLeadingInt,
                         ::testing::Values(IntCase{"42", true, 42}, IntCase{"  \t-7x", true, -7},
                                           IntCase{"+3", true, 3}, IntCase{"1400 bytes", true, 1400},
                                           IntCase{"2147483647", true, 2147483647},
                                           IntCase{"-2147483648", true, -2147483647 - 1},
                                           IntCase{"2147483648", false, 0},
                                           IntCase{"-2147483649", false, 0},
                                           IntCase{"99999999999999999999", false, 0},
                                           IntCase{"abc", false, 0}, IntCase{"", false, 0},
                                           IntCase{"-", false, 0}, IntCase{" +x", false, 0}));

}  // namespace
}  // namespace orvix
