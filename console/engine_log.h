// The engine's log lines on the console: the library's lines carry no
// level, so the console tells warnings and errors from informational lines
// by their words, shows the former always and the latter only in verbose mode.
#pragma once

#include <string>
#include <vector>

namespace orvix::console {

// True for a line that reports a fault: failures, rejections, refusals,
// time-outs, mismatches and the like (English or Russian).
bool isEngineWarning(const std::string& line);

// Writes the drained lines to the log: warnings with "⚠️ ", the others
// only in verbose mode.
void showEngineLog(const std::vector<std::string>& lines);

}  // namespace orvix::console
