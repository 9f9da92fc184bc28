/*
 * Reads the folder's owner and mode bits with one stat call and reports only the first fault
 * found.
 */
#include "station/link/folder_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include <cerrno>

FolderOwnership folderOwnership(const QString& folder) {
    struct stat st {};
    if (::stat(QFile::encodeName(folder).constData(), &st) != 0) return {FolderFault::unreadable, 0, errno};
    if (st.st_uid != ::geteuid()) return {FolderFault::otherOwner, st.st_uid, 0};
    // Mode 0777 gives othersWrite, not groupWrite, because this test runs first.
    if ((st.st_mode & S_IWOTH) != 0) return {FolderFault::othersWrite, st.st_uid, 0};
    if ((st.st_mode & S_IWGRP) != 0) return {FolderFault::groupWrite, st.st_uid, 0};
    return {FolderFault::none, st.st_uid, 0};
}
