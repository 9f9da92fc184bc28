// The installer writes only into folders that no one but the installing
// user may change. In a folder others may write, whoever can write it
// could plant a link on the copy's way or swap the unpacked tree between
// the unpacking and the copy, and could replace the station there anyway:
// such an installation is refused before anything is written into it.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "overlay/client/own_file.h"
#include "station/app/installer/installer.h"

namespace installer {

namespace fs = std::filesystem;

namespace {

bool folderTrusted(const fs::path& folder, std::string& error) {
    const std::string reason = orvix::foreignFolderReason(folder.string());
    if (reason.empty()) return true;
    error = "not installing into " + folder.string() + ": " + reason +
            "; only a folder no one else may write is installed into";
    return false;
}

}  // namespace

bool checkInstallationFolder(const std::string& folder, std::string& error) {
    return folderTrusted(folder, error);
}

bool checkTargetFolders(const std::string& source, const std::string& target, std::string& error) {
    // Parents sort before their children: an untrusted folder is named
    // before anything below it.
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec))
        if (it->symlink_status(ec).type() == fs::file_type::directory)
            folders.push_back(it->path().lexically_relative(source));
    if (ec) {
        error = "cannot read " + source + ": " + ec.message();
        return false;
    }
    std::sort(folders.begin(), folders.end());
    for (const fs::path& relative : folders) {
        const fs::path existing = fs::path(target) / relative;
        // A folder the copy makes is the installer's own; anything else
        // standing at the name is the copy's to refuse.
        if (fs::symlink_status(existing, ec).type() != fs::file_type::directory) continue;
        if (!folderTrusted(existing, error)) return false;
    }
    return true;
}

}  // namespace installer
