// What the logon task asks of the system: who runs this program, from
// where, and a private place for the task description.
#pragma once

#include <string>

namespace orvix {

// The full path of the running executable; empty when unknown.
std::string runningExecutablePath();

// The current user's identity in text form; empty when unknown.
std::string currentUserId();

// Creates a new folder that only this user can enter, in the user's
// temporary folder; empty when that fails.
std::string makePrivateTempFolder();

// Removes a folder made by makePrivateTempFolder (it must be empty).
void removePrivateTempFolder(const std::string& folder);

}  // namespace orvix
