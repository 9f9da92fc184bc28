// The engine log: at most 500 lines, without time stamps, drained by the
// program; the trace switch; failure reports; the log-line rate limits.
#include "overlay/engine/engine_impl.h"

namespace orvix {

namespace {

constexpr std::size_t kLogMaxLines = 500;
constexpr std::size_t kLogDropLines = 100;
// A flood of forged or spoofed datagrams must not push real warnings out of
// the 500 lines: each kind gets this many lines per window.
constexpr int kLimitedLines = 5;
constexpr SteadyTime kLimitWindow = 10 * kSecond;

std::string suppressedText(const std::string& kind, std::uint64_t count) {
    return kind + ": " + std::to_string(count) + " more such lines suppressed";
}

}  // namespace

bool firstTimes(std::atomic<int>& counter, int limit) {
    int seen = counter.load();
    while (seen < limit) {
        if (counter.compare_exchange_weak(seen, seen + 1)) return true;
    }
    return false;
}

void Engine::Impl::log(const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(mu);
    logLines.push_back(text);
    // Dropping a block at once keeps the cost of a full log to one move per
    // hundred lines.
    if (logLines.size() > kLogMaxLines)
        logLines.erase(logLines.begin(), logLines.begin() + kLogDropLines);
}

void Engine::Impl::logLimited(const std::string& text, const std::string& kind) {
    std::lock_guard<std::recursive_mutex> lock(mu);
    const std::string& key = kind.empty() ? text : kind;
    LogLimit& limit = logLimits[key];
    const SteadyTime now = steadyNow();
    if (limit.windowStart == 0 || now - limit.windowStart >= kLimitWindow) {
        if (limit.suppressed != 0) log(suppressedText(key, limit.suppressed));
        limit = LogLimit{now, 0, 0};
    }
    if (limit.shown < kLimitedLines) {
        ++limit.shown;
        log(text);
    } else {
        ++limit.suppressed;
    }
}

void Engine::Impl::reportSuppressedLogs(SteadyTime now, bool all) {
    std::lock_guard<std::recursive_mutex> lock(mu);
    for (auto& [kind, limit] : logLimits) {
        if (limit.suppressed == 0 || (!all && now - limit.windowStart < kLimitWindow)) continue;
        log(suppressedText(kind, limit.suppressed));
        // The next line of the kind opens a new window.
        limit = LogLimit{};
    }
}

void Engine::Impl::trace(const std::string& text) {
    if (traceLog) log(text);
}

void Engine::Impl::fail(const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(mu);
    state = "error";
    lastError = text;
    log("error: " + text);
}

std::vector<std::string> Engine::Impl::drainLog() {
    std::lock_guard<std::recursive_mutex> lock(mu);
    std::vector<std::string> out;
    out.swap(logLines);
    return out;
}

}  // namespace orvix
