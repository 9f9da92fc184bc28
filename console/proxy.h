// The console proxy program from its command line to its exit status:
// flags, key lookup, engine run, board choice, listeners, channels and
// shutdown on an interrupt.
#pragma once

#include <string>
#include <vector>

namespace orvix::console {

// Runs the program; returns its exit status (0 after -list or an
// interrupt, 1 after a fatal error, 2 for a usage error or no key).
int runProxy(const std::string& program, const std::vector<std::string>& args);

}  // namespace orvix::console
