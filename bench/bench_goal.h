// What every benchmark program prints about its run: the machine's load
// average, and each goal with its figure, met or missed by comparing the
// numbers; and the refusal of a run whose load did not happen, which prints
// no figures at all.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

namespace bench {

// The first three fields of /proc/loadavg, "unknown" when unreadable.
inline std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(file >> one >> five >> fifteen)) return "unknown";
    return one + " " + five + " " + fifteen;
}

// "load average before: 3.12 2.80 2.41"
inline void printLoad(const char* when) {
    std::printf("load average %s: %s\n", when, loadAverage().c_str());
    std::fflush(stdout);
}

enum class Bound { AtMost, AtLeast };

// One goal line, e.g.
//   goal: direct echo p50 / plain UDP's: 1.42 (at most 2.00): met
// A figure that is not a number (no samples) is never met.
inline bool goal(const char* what, double figure, Bound bound, double limit) {
    const bool met = bound == Bound::AtMost ? figure <= limit : figure >= limit;
    std::printf("goal: %s: %.3f (%s %.3f): %s\n", what, figure, bound == Bound::AtMost ? "at most" : "at least",
                limit, met ? "met" : "missed");
    std::fflush(stdout);
    return met;
}

// The load the program set up did not run as it should: says why on
// standard error and gives the exit status for main to return.
inline int refuse(const char* program, const std::string& why) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: no figures, the run did not happen as set up: %s\n", program, why.c_str());
    return 1;
}

}  // namespace bench
