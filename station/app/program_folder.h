// Whether the program folder is the station's user's alone. Files there are
// run (the installer, Qt's and GStreamer's plugins, programs found through
// PATH), read (the key blob of earlier versions) and appended to (the
// logs); a folder that other users can write, or that belongs to another
// user, lets them change all three. The check is the library's, shared
// with the key lookups.
#pragma once

#include <QString>

struct FolderTrust {
    bool trusted = true;
    QString reason;  // why not, for the operator
};

// Trusted when the folder belongs to this process's user and neither its
// group nor others may write it.
FolderTrust checkProgramFolder(const QString& folder);

// The operator's warning about an untrusted program folder, said once at
// start-up: a line in "tarvex.main" and orvix_log.txt, and a box (when a
// QApplication exists) that waits for OK.
QString programFolderWarning(const QString& folder, const FolderTrust& trust);
void warnAboutProgramFolder(const QString& folder, const FolderTrust& trust);
