// A named secret stored as a sealed key blob, "<name>.keybin", in the
// per-user state directory (shared with the console proxy), with the blob
// of earlier versions in the program's folder read as a fallback when it is
// the user's own. The blob opens only on the machine that wrote it.
#pragma once

#include <QString>

namespace secretstore {

// Seals the value into the shared blob, written 0600 by one atomic rename
// in a 0700 folder and read back before it counts; an empty value deletes
// the shared and the legacy blob instead. False when anything fails, with
// a text in error (when given); the previous blob then stays as it was.
// Without a known state directory nothing is written anywhere.
bool save(const QString& name, const QString& value, QString* error = nullptr);

// The secret of the shared blob, else that of the legacy blob (which is
// then copied to the shared place and left where it is); an empty text
// when neither opens on this machine. A legacy blob that is not a plain
// file of the user's own in a folder only the user may write is not read:
// a warning names it and says why.
QString load(const QString& name);

}  // namespace secretstore
