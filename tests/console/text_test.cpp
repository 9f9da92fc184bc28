/*
 * Checks the console text helpers against literal inputs and outputs, with tables of Pair for
 * stripping and quoting and direct calls for padding, case-blind comparison and trimming.
 */
#include "console/text.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvix::console {
namespace {

struct Pair {
    const char* input;
    const char* expected;
};

TEST(ConsoleText, ControlCharactersAreRemovedFromNetworkNames) {
    // Of an escape sequence just the ESC byte goes: the printable "[2J" after it stays in the
    // expected text.
    const std::vector<Pair> cases = {
        {"board-1", "board-1"},
        {"Борт\x1b[2J№1", "Борт[2J№1"},
        {"a\nb\rc\td", "abcd"},
        {"del\x7f", "del"},
        {"c1\xc2\x9b" "x", "c1x"},          // U+009B, the one-byte CSI
        {"bad\xff", "bad\xef\xbf\xbd"},      // invalid byte becomes U+FFFD
        {"", ""},
    };
    for (const Pair& c : cases) EXPECT_EQ(stripControl(c.input), c.expected) << c.input;
}

TEST(ConsoleText, QuotingEscapesWhatCannotBePrinted) {
    const std::vector<Pair> cases = {
        {"zz", "\"zz\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\t\x01", "\"\\n\\t\\x01\""},
        {"мак", "\"мак\""},
        {"\xff", "\"\\xff\""},
    };
    for (const Pair& c : cases) EXPECT_EQ(quoteText(c.input), c.expected) << c.input;
}

TEST(ConsoleText, PaddingCountsCharactersNotBytes) {
    // These four letters take eight bytes in UTF-8. Counting bytes would already exceed the width
    // of 6 and add nothing; counting characters adds two blanks.
    EXPECT_EQ(padRight("Борт", 6), "Борт  ");
    EXPECT_EQ(padRight("abc", 6), "abc   ");
    EXPECT_EQ(padRight("longer than six", 6), "longer than six");
}

TEST(ConsoleText, NamesMatchInAnyCase) {
    EXPECT_TRUE(equalFold("Alpha", "aLPHA"));
    EXPECT_TRUE(equalFold("БОРТ-Ёж", "борт-ёж"));
    EXPECT_TRUE(equalFold("Ωmega", "ωMEGA"));
    // A shared beginning is not a match: the second name has one more letter.
    EXPECT_FALSE(equalFold("борт", "борта"));
    EXPECT_FALSE(equalFold("a", "b"));
}

TEST(ConsoleText, TrimmingTakesEveryKindOfBlank) {
    EXPECT_EQ(trimSpace(" \t\r\n\v\fkey\r\n"), "key");
    EXPECT_EQ(trimSpace("   "), "");
}

}  // namespace
}  // namespace orvix::console
