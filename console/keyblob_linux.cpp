// Whether a key blob is private to the user who runs the program.
#include <sys/stat.h>
#include <unistd.h>

#include "console/keyblob.h"

namespace orvix::console {
namespace {

bool othersMayWrite(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool privateToUser(const std::string& path) {
    const uid_t me = ::geteuid();
    struct stat file {};
    // The link itself is judged: a link would hand the choice to its target.
    if (::lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return false;
    if (file.st_uid != me || othersMayWrite(file)) return false;
    struct stat folder {};
    if (::stat(folderOf(path).c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return false;
    return (folder.st_uid == me || folder.st_uid == 0) && !othersMayWrite(folder);
}

}  // namespace orvix::console
