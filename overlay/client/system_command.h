// The one road by which the adapter, route and autostart code runs its
// system commands (netsh, route, schtasks): the command line as built, run
// through the process helper and judged by its exit code.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace orvix {

// Runs the UTF-8 command line and returns the program's exit code, or -1
// when it could not be started, ran past the time limit or was cancelled.
int runCommandLine(const std::string& commandLine, const std::atomic<bool>* cancel);

// Receives every command line in place of the process helper while set;
// an empty function restores real runs. For tests of the exact lines.
using CommandLineRunner =
    std::function<int(const std::string& commandLine, const std::atomic<bool>* cancel)>;
void setCommandLineRunnerForTests(CommandLineRunner runner);

}  // namespace orvix
