// The ownership checks over lstat and stat: the modes and owners as the
// kernel holds them, the folder judged before the file in it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "overlay/client/own_file.h"

namespace orvix {
namespace {

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Whose the entry is and who else may write it; empty when only this user.
std::string writerReason(const struct stat& st, const char* owned, const char* everyone, const char* group) {
    if (st.st_uid != ::geteuid())
        return std::string(owned) + " принадлежит другому пользователю (uid " + std::to_string(st.st_uid) + ")";
    if ((st.st_mode & S_IWOTH) != 0) return everyone;
    if ((st.st_mode & S_IWGRP) != 0) return group;
    return {};
}

}  // namespace

std::string foreignFolderReason(const std::string& folder, FolderLink link) {
    struct stat st {};
    const int rc = link == FolderLink::Follow ? ::stat(folder.c_str(), &st) : ::lstat(folder.c_str(), &st);
    if (rc != 0) return std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return "на месте папки стоит символическая ссылка";
    if (!S_ISDIR(st.st_mode)) return "не папка";
    return writerReason(st, "папка", "в неё могут писать все пользователи", "в неё может писать группа");
}

OwnFile checkOwnFile(const std::string& path, std::string* reason) {
    const auto foreign = [reason](std::string why) {
        if (reason) *reason = std::move(why);
        return OwnFile::Foreign;
    };
    struct stat st {};
    // The link itself is judged: followed, it would hand the choice to
    // whatever it names.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? OwnFile::Missing : foreign(std::strerror(errno));
    const std::string folder = folderOf(path);
    if (std::string why = foreignFolderReason(folder); !why.empty()) return foreign("папка " + folder + ": " + why);
    if (S_ISLNK(st.st_mode)) return foreign("на месте файла стоит символическая ссылка");
    if (!S_ISREG(st.st_mode)) return foreign("не обычный файл");
    if (std::string why = writerReason(st, "файл", "в него могут писать все пользователи", "в него может писать группа");
        !why.empty())
        return foreign(std::move(why));
    return OwnFile::Own;
}

}  // namespace orvix
