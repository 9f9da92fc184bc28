// Starting the client when its user logs on: the logon task "Orvix", kept
// by the task scheduler command (on this platform, an autostart entry).
#pragma once

#include <string>

namespace orvix {

// The logon task's name.
inline constexpr const char* kAutostartTaskName = "Orvix";

// True when the logon task exists; every failure reads as false.
bool autostartEnabled();

// enable true creates or replaces the task that starts this executable
// with "--minimized" at logon; false deletes it (a missing task counts as
// deleted). True on success, else false with the reason in error.
bool setAutostart(bool enable, std::string& error);

}  // namespace orvix
