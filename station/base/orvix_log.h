// The link's diagnostic log, orvix_log.txt in the program's folder, shared
// by the link and the SSH tunnel: one line per call, the local time as
// "hh:mm:ss.zzz", a blank and the text, with a CR LF line end. The file is
// opened and closed for every line and never truncated; a line that cannot
// be written is dropped. Callers test diagVerbose() first for the lines
// that trace single datagrams.
#pragma once

#include <QString>

void orvLog(const QString& text);
