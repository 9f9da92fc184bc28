// The engine's log lines on the console: the library's lines carry no
// level, so the console knows the beginnings of the lines that report a
// fault, shows those always as warnings and every other line only in
// verbose mode.
#pragma once

#include <string>
#include <vector>

namespace orvix::console {

// True for a line that begins like one of the engine's fault reports:
// failures, rejections, mismatches, dropped packets, lost sessions.
bool isEngineWarning(const std::string& line);

// Writes the drained lines to the log: warnings with "⚠️ ", the others
// only in verbose mode.
void showEngineLog(const std::vector<std::string>& lines);

}  // namespace orvix::console
