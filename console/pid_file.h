// The PID file orvix.pid in the state directory: present while the
// console's engine runs.
#pragma once

#include <string>

namespace orvix::console {

inline constexpr const char* kPidFileName = "orvix.pid";

// Writes the process id in decimal and a line end, readable and writable by
// the owner only; false with the error text.
bool WritePID(const std::string& stateDir, std::string& error);

// Removes the file; errors are ignored.
void ClearPID(const std::string& stateDir);

}  // namespace orvix::console
