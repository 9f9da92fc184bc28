// Short helper programs run to completion: no shell, no window, no captured
// output, a time limit and a cancel flag, judged by their exit code alone.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace orvix {

// How long a helper program may run before it is killed.
inline constexpr std::chrono::milliseconds kProcessTimeLimit{30000};

// Splits a command line into its arguments with the quoting rules of the
// command lines the library builds: blanks separate, double quotes group,
// backslashes escape only a following quote, and "" inside quotes is one
// quote.
std::vector<std::string> splitCommandLine(std::u16string_view commandLine);

// Runs the command line (split as above) and returns the program's exit
// code, or -1 when it could not be started, was killed at the time limit or
// was cancelled (cancel, when given, is polled while the program runs). The
// programs netsh, route and schtasks are the suite's own translators beside
// the running executable; any other program runs from the path given, never
// looked up through PATH. On -1, error (when given) says why.
int runProcess(std::u16string_view commandLine, const std::atomic<bool>* cancel,
               std::string* error = nullptr);

// The same for an argument vector (the program first).
int runProcess(const std::vector<std::string>& argv, const std::atomic<bool>* cancel,
               std::string* error = nullptr);

// The same with another time limit; lets tests see a time-out without the
// full wait.
int runProcessWithLimit(const std::vector<std::string>& argv, const std::atomic<bool>* cancel,
                        std::chrono::milliseconds limit, std::string* error = nullptr);

// The folder of the running executable, where the translator programs
// live; empty when it cannot be found.
std::string executableDir();

// Points translator lookup at another folder (empty restores the
// executable's folder). For tests.
void setTranslatorDirForTests(std::string directory);

}  // namespace orvix
