// The floor of RC pacing on this machine, measured in the same run: a bare
// thread of the RC sender's scheduling class that sleeps on the same
// absolute 20 ms schedule (clock_nanosleep, TIMER_ABSTIME, slots missed by
// a stall skipped) and does nothing else. How far its wake-ups stray from
// 20 ms apart is what the kernel and the machine's load alone cost; the RC
// packets cannot come more evenly than that.
#pragma once

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "station/base/realtime_thread.h"

namespace bench {

// |interval - 20 ms| in ms for each pair of successive times (ns).
inline std::vector<double> rcJitterMs(const std::vector<std::int64_t>& timesNs) {
    std::vector<double> out;
    for (std::size_t i = 1; i < timesNs.size(); ++i)
        out.push_back(std::abs(static_cast<double>(timesNs[i] - timesNs[i - 1]) / 1e6 - 20.0));
    return out;
}

// The value below which the share p of the values lie; NaN without values.
inline double percentileOf(std::vector<double> v, double p) {
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The number of cores this process may run on (the RC sender's and the
// floor's alike).
inline int allowedCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

class PacingFloor {
public:
    ~PacingFloor() { stop(); }
    void start() {
        stop_ = false;
        thread_ = std::thread([this] { run(); });
    }
    // Ends the thread; the wake-up times (CLOCK_MONOTONIC ns) stay.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    const std::vector<std::int64_t>& wakeups() const { return wakeups_; }
    // The scheduling the thread got, as raiseRealtimeThread reports it.
    const QString& scheduling() const { return scheduling_; }

private:
    static std::int64_t ns(const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }
    static timespec at(std::int64_t n) { return timespec{static_cast<time_t>(n / 1'000'000'000), static_cast<long>(n % 1'000'000'000)}; }

    void run() {
        scheduling_ = raiseRealtimeThread(QStringLiteral("pacing floor"));
        constexpr std::int64_t kPeriod = 20'000'000;
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        std::int64_t next = ns(t);
        while (!stop_) {
            next += kPeriod;
            const timespec due = at(next);
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
            }
            clock_gettime(CLOCK_MONOTONIC, &t);
            const std::int64_t now = ns(t);
            wakeups_.push_back(now);
            // As the RC sender: a slot missed by a stall is skipped.
            if (next + kPeriod < now) next = now;
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::int64_t> wakeups_;
    QString scheduling_;
};

}  // namespace bench
