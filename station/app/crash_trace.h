// The crash trace: one "CRASH" line in exit_trace.log when the process dies
// of a fatal signal or ends in std::terminate.
#pragma once

#include <QString>

// Installs the terminate handler, then the fatal-signal handlers (on an
// alternate stack, so that a stack overflow is reported too) that write to
// the file at this path before the process ends of its signal. Call once,
// before any other thread starts.
void installCrashHandlers(const QString& traceFile);
