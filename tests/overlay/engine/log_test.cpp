// The engine log buffer, its cap, the trace switch and the log counters.
#include <gtest/gtest.h>

#include "overlay/engine/engine_impl.h"

namespace orvix {
namespace {

// Tests the log buffer on a bare Engine::Impl, with no thread or socket running. log(), trace()
// and fail() add lines, and drainLog() hands them over and empties the buffer, so each result is
// drained once and then compared. The last two tests cover the helpers firstTimes() and isoTime().
TEST(EngineLog, The501stLineDropsTheOldestHundred) {
    Engine::Impl impl;
    for (int i = 1; i <= 501; ++i) impl.log("line " + std::to_string(i));
    const auto lines = impl.drainLog();
    ASSERT_EQ(lines.size(), 401u);
    EXPECT_EQ(lines.front(), "line 101");
    EXPECT_EQ(lines.back(), "line 501");
    EXPECT_TRUE(impl.drainLog().empty());
}

TEST(EngineLog, NeverHoldsMoreThan500OfTheNewestLines) {
    Engine::Impl impl;
    for (int i = 1; i <= 1234; ++i) impl.log("line " + std::to_string(i));
    const auto lines = impl.drainLog();
    EXPECT_LE(lines.size(), 500u);
    EXPECT_EQ(lines.back(), "line 1234");
    EXPECT_EQ(lines.front(), "line " + std::to_string(1234 - lines.size() + 1));
}

TEST(EngineLog, TraceLinesOnlyWhileTheSwitchIsOn) {
    Engine::Impl impl;
    impl.trace("hidden");
    impl.traceLog = true;
    impl.trace("shown");
    EXPECT_EQ(impl.drainLog(), std::vector<std::string>{"shown"});
}

TEST(EngineLog, FailSetsErrorStateAndLogs) {
    Engine::Impl impl;
    impl.fail("cannot bind the UDP socket");
    EXPECT_EQ(impl.status().State, "error");
    EXPECT_EQ(impl.status().LastError, "cannot bind the UDP socket");
    EXPECT_EQ(impl.drainLog(), std::vector<std::string>{"error: cannot bind the UDP socket"});
}

TEST(EngineLog, FirstTimesCountsToItsLimit) {
    std::atomic<int> counter{0};
    int yes = 0;
    for (int i = 0; i < 10; ++i) yes += firstTimes(counter, 3) ? 1 : 0;
    EXPECT_EQ(yes, 3);
}

TEST(EngineTime, NeverIsEmptyAndTimesAreUtc) {
    EXPECT_EQ(isoTime(0), "");
    const std::string text = isoTime(steadyNow());
    ASSERT_EQ(text.size(), 20u) << text;
    EXPECT_EQ(text[4], '-');
    EXPECT_EQ(text[10], 'T');
    EXPECT_EQ(text.back(), 'Z');
}

}  // namespace
}  // namespace orvix
