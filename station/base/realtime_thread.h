// Scheduling for the threads that carry the RC stick packets (the RC
// sender, the control bridge): on a loaded machine the wait for a core,
// not the work, is what makes a packet late, so they ask for a low
// real-time priority where the process may have one, and otherwise for a
// higher share of the ordinary scheduler.
#pragma once

#include <QString>

// Raises the calling thread: SCHED_FIFO at a low priority, or, when that
// is not permitted, SCHED_OTHER at a raised nice (or as it was). Writes
// one line to orvix_log.txt naming the thread and what it got; returns the
// same text.
QString raiseRealtimeThread(const QString& name);
