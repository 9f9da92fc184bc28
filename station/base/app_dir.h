// The program's own folder, where the station keeps the files that belong to
// one installation (orvix_log.txt, exit_trace.log, render_diag.log,
// telem_logs, records, models, the legacy key blob), and the writer of their
// text lines.
#pragma once

#include <QString>

// The folder of the executable; tests point it elsewhere.
QString applicationDir();
// Replaces the folder for the rest of the process (empty: the executable's).
void setApplicationDir(const QString& dir);

enum class LineEnd { CrLf, Lf };

// Opens the file for appending as a private file of the station
// (log_file.h), writes the line in UTF-8 with the line end, and closes it
// again. False when the file could not be opened or written; the callers
// drop the line then, and a refused file is reported once.
bool appendLogLine(const QString& path, const QString& line, LineEnd end = LineEnd::CrLf);
