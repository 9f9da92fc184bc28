// The station's own files in its program folder, opened so that nobody
// else's file is ever written in their place: that folder may be writable
// by other users of the machine, who could leave a link, a hard link or a
// pipe at a log's name. Files are private to the station's user (0600),
// folders too (0700).
#pragma once

#include <QString>

// Opens path for appending (creating it 0600 when missing): never through a
// symbolic link, and only when it is a plain file of this user with no
// other name. An older file of ours that others could read is made 0600.
// With truncate the file is emptied once it has passed these checks. The
// descriptor (close-on-exec), or -1 with the reason in reason.
int openPrivateFile(const QString& path, QString* reason = nullptr, bool truncate = false);

// Makes the folder (0700) when missing; an existing one must be a real
// folder of this user, not a link, and is made 0700. False with the reason.
bool ensurePrivateFolder(const QString& path, QString* reason = nullptr);
// The same, and the folder held open: a descriptor (read-only, close-on-exec)
// to create its files with openat, so that the folder checked is the folder
// written even when another user swaps the name meanwhile; -1 with the
// reason.
int openPrivateFolder(const QString& path, QString* reason = nullptr);

// Says once per path, in "tarvex.main", that a file of the station is not
// written and why.
void warnFileSkipped(const QString& path, const QString& reason);
