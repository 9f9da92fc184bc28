// The engine log: at most 500 lines, without time stamps, drained by the
// program; the trace switch; failure reports; the log-line rate limits.
#include "overlay/engine/engine_impl.h"

namespace orvix {

namespace {

constexpr std::size_t kLogMaxLines = 500;
constexpr std::size_t kLogDropLines = 100;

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
