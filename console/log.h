// The console's log: one line per event on standard error, each behind the
// local time with microseconds. Warnings carry "⚠️ ", fatal lines "❌ ";
// informational lines show only in verbose mode.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace orvix::console {

// One "key=value" item of a structured log line.
using LogField = std::pair<std::string_view, std::string>;

// Shows informational lines too (ORVSSH_VERBOSE).
void setVerbose(bool on);
bool verbose();

// Sends every finished line (prefix included, no line end) to `sink`
// instead of standard error; an empty function restores standard error.
void setLogSink(std::function<void(const std::string&)> sink);

// "hh:mm:ss.uuuuuu" of the local time now.
std::string logTimestamp();

// Writes the text as one line, whatever the verbose switch.
void logLine(std::string_view text);
// Writes "⚠️ " and the message with its fields, always.
void logWarn(std::string_view message, std::initializer_list<LogField> fields = {});
// Writes the message with its fields only in verbose mode.
void logInfo(std::string_view message, std::initializer_list<LogField> fields = {});
// Diagnostics below the informational level; never shown by the program.
void logDebug(std::string_view message, std::initializer_list<LogField> fields = {});

}  // namespace orvix::console
