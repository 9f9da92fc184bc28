// For a target that keeps a thread of the station running between inputs:
// libFuzzer ends the run with exit(), whose destructors of Qt's statics
// would pull the calendar and the files from under that thread's log line
// (one just started logs at once). The thread is stopped first.
#pragma once

#include <QString>

#include <cstdlib>

#include "station/base/orvix_log.h"

namespace orvix::fuzz {

// Has `stop` run at exit before those destructors. An exit handler runs
// before the destructors of the statics made before it was registered, so
// those a log line uses are made here, on this thread, ahead of it.
inline void stopAtExit(void (*stop)()) {
    orvLog(QStringLiteral("fuzz target started"));
    std::atexit(stop);
}

}  // namespace orvix::fuzz
