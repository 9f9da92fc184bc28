// Who besides this process's user may change a folder: the one rule by
// which the station trusts its program folder and the update installer the
// folders it installs into.
#pragma once

#include <sys/types.h>

#include <QString>

enum class FolderFault {
    none,         // this process's user alone may change it
    unreadable,   // it cannot be looked at (error says why)
    otherOwner,   // it belongs to another user (owner)
    othersWrite,  // every user may write it
    groupWrite,   // its group may write it
};

struct FolderOwnership {
    FolderFault fault = FolderFault::none;
    uid_t owner = 0;
    int error = 0;  // errno, for unreadable
};

// Trusted (fault none) when the folder belongs to this process's effective
// user and neither its group nor others may write it.
FolderOwnership folderOwnership(const QString& folder);
