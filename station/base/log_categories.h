// The station's logging categories, its verbose-diagnostics switch and the
// crash and update trace file. They hold no state beyond what is here and
// know nothing of the GUI, so every unit of the station may use them.
#pragma once

#include <QLoggingCategory>
#include <QString>

const QLoggingCategory& lcMain();
const QLoggingCategory& lcConfig();
const QLoggingCategory& lcJoystick();
const QLoggingCategory& lcCrossfire();
const QLoggingCategory& lcVideo();
const QLoggingCategory& lcRecorder();

// True when TARVEX_VERBOSE is set to a non-empty value or a file named
// "verbose" exists in the state directory; worked out on the first call
// and kept for the life of the process.
bool diagVerbose();

// Appends one time-stamped line to exit_trace.log in the program's folder
// when the text is a crash or update notice; other texts are dropped.
void logExitTrace(const QString& text);
