/*
 * Formats log lines and writes them to one place, a sink function or standard error. logWarn and
 * logInfo add their fields and pass the text to logLine, which stamps it and writes it under
 * sinkMu. That lock also guards the sink itself, while the verbose switch is atomic and read
 * without it.
 */
#include "console/log.h"

#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace orvix::console {
namespace {

std::atomic<bool> verboseOn{false};
std::mutex sinkMu;
std::function<void(const std::string&)> sinkFn;

std::string withFields(std::string_view message, std::initializer_list<LogField> fields) {
    std::string text(message);
    for (const LogField& f : fields) {
        text += ' ';
        text += f.first;
        text += '=';
        // An empty value is written as key="" and one with a space as key="a b", so the end of
        // each stays visible.
        const bool quote = f.second.empty() || f.second.find_first_of(" =\"") != std::string::npos;
        text += quote ? fmt::format("\"{}\"", f.second) : f.second;
    }
    return text;
}

}  // namespace

void setVerbose(bool on) { verboseOn = on; }
bool verbose() { return verboseOn; }

void setLogSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(sinkMu);
    sinkFn = std::move(sink);
}

std::string logTimestamp() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm local{};
    const std::time_t secs = tv.tv_sec;
    localtime_r(&secs, &local);
    // Microseconds are padded to six digits: 5 is written as .000005.
    return fmt::format("{:02}:{:02}:{:02}.{:06}", local.tm_hour, local.tm_min, local.tm_sec,
                       static_cast<long>(tv.tv_usec));
}

void logLine(std::string_view text) {
    std::string line = logTimestamp();
    line += ' ';
    line += text;
    // The sink runs with this lock held, so it must not log or replace the sink itself: the mutex
    // is not recursive. Writing text and line end in one call under the lock keeps lines of
    // different threads whole.
    std::lock_guard<std::mutex> lock(sinkMu);
    if (sinkFn) {
        sinkFn(line);
        return;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void logWarn(std::string_view message, std::initializer_list<LogField> fields) {
    logLine("⚠️ " + withFields(message, fields));
}

void logInfo(std::string_view message, std::initializer_list<LogField> fields) {
    if (verboseOn) logLine(withFields(message, fields));
}

// Discards its input, though callers still build the fields.
void logDebug(std::string_view, std::initializer_list<LogField>) {}

}  // namespace orvix::console
