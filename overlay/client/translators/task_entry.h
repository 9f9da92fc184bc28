// The logon task as this platform keeps it: the task description file that
// the client writes, read back, and the XDG autostart entry made from it.
#pragma once

#include <string>

#include "overlay/protocol/bytes.h"

namespace orvix::translator {

// What the task starts.
struct TaskAction {
    std::string command;    // the program's full path
    std::string arguments;  // its arguments, blank-separated
};

// Reads Task/Actions/Exec/Command and Arguments from a task description in
// UTF-16LE with a byte-order mark. False with the reason in error.
bool parseTaskDescription(const Bytes& file, TaskAction& action, std::string& error);

// True for a task name that can name a file: letters, digits, '.', '_' and
// '-', not starting with '.'.
bool isValidTaskName(const std::string& name);

// The autostart folder: $XDG_CONFIG_HOME/autostart when that is an absolute
// path, else $HOME/.config/autostart (the home from the user database when
// HOME is unset). Empty when no home is known.
std::string autostartFolder();

// The desktop entry that starts the action at logon, its Exec line quoted
// by the desktop entry rules so that any path reaches the program intact.
std::string desktopEntry(const std::string& taskName, const TaskAction& action);

}  // namespace orvix::translator
