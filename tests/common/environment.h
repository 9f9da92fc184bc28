// What a test does when the machine cannot give it what it needs (network
// namespaces, NAT routers, a real sshd): it skips with the reason, unless
// ORVIX_REQUIRE_ALL is set (as the CI script sets it), where the missing
// piece is a failure, so that a machine that cannot build it never passes
// as green.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace orvix::testing {

// True when ORVIX_REQUIRE_ALL is set to anything but "" or "0".
inline bool environmentRequired() {
    const char* value = std::getenv("ORVIX_REQUIRE_ALL");
    return value != nullptr && std::string_view(value) != "" && std::string_view(value) != "0";
}

}  // namespace orvix::testing

// Skips the test with the streamed reason, or fails it where the
// environment is required. Returns from the calling function either way.
#define ORVIX_SKIP_OR_FAIL(reason)                                            \
    do {                                                                      \
        if (::orvix::testing::environmentRequired())                          \
            FAIL() << reason << " (required here: ORVIX_REQUIRE_ALL is set)"; \
        else                                                                  \
            GTEST_SKIP() << reason;                                           \
    } while (0)
