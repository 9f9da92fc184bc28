// Copying the unpacked tree over the installation with a journal of every
// change, so that a failure part-way leaves the old installation whole.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "station/app/installer/installer.h"

namespace installer {

namespace fs = std::filesystem;

namespace {

// One change made to the target, in the order made.
struct Change {
    enum Kind { MadeFolder, MovedAside, Placed } kind;
    fs::path path;   // in the target
    fs::path aside;  // for MovedAside: where the older file went
};

class Journal {
public:
    void add(Change::Kind kind, const fs::path& path, const fs::path& aside = {}) {
        changes_.push_back({kind, path, aside});
    }

    // Undoes every change, newest first; counts what came back.
    void undo(CopyOutcome& outcome, std::string& failures) {
        for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
            std::error_code ec;
            switch (it->kind) {
            case Change::Placed:
                fs::remove(it->path, ec);
                break;
            case Change::MovedAside:
                fs::rename(it->aside, it->path, ec);
                if (!ec) ++outcome.filesRestored;
                break;
            case Change::MadeFolder:
                fs::remove(it->path, ec);
                break;
            }
            if (ec) {
                outcome.rollbackComplete = false;
                failures += "; cannot undo " + it->path.string() + ": " + ec.message();
            }
        }
        changes_.clear();
    }

private:
    std::vector<Change> changes_;
};

bool isRealFolder(const fs::file_status& status) {
    return status.type() == fs::file_type::directory;
}

// Whatever the source's mode, nothing placed in the installation is left
// for group or others to write, nor set-id.
void dropOthersWrite(const fs::path& path, std::error_code& ec) {
    fs::permissions(path,
                    fs::perms::group_write | fs::perms::others_write | fs::perms::set_uid | fs::perms::set_gid |
                        fs::perms::sticky_bit,
                    fs::perm_options::remove, ec);
}

std::string failure(const std::string& what, const fs::path& path, const std::error_code& ec) {
    return what + " " + path.string() + ": " + ec.message();
}

// Moves whatever file or link stands at path into the backup, keeping its
// relative place there.
bool moveAside(const fs::path& path, const fs::path& relative, const fs::path& backup,
               Journal& journal, std::string& error) {
    const fs::path aside = backup / relative;
    std::error_code ec;
    fs::create_directories(aside.parent_path(), ec);
    if (!ec) fs::rename(path, aside, ec);
    if (ec) {
        error = failure("cannot move aside", path, ec);
        return false;
    }
    journal.add(Change::MovedAside, path, aside);
    return true;
}

bool copyEntry(const fs::path& from, const fs::path& relative, const fs::path& target,
               const fs::path& backup, Journal& journal, CopyOutcome& outcome,
               std::string& error) {
    std::error_code ec;
    const fs::file_status source = fs::symlink_status(from, ec);
    if (ec) {
        error = failure("cannot read", from, ec);
        return false;
    }
    const fs::path to = target / relative;
    // symlink_status: a link standing in the target is never followed.
    const fs::file_status existing = fs::symlink_status(to, ec);
    const bool exists = !ec && existing.type() != fs::file_type::not_found;

    if (isRealFolder(source)) {
        if (exists) {
            if (isRealFolder(existing)) return true;
            error = "cannot replace " + to.string() + " with a folder";
            return false;
        }
        // With the unpacked folder's mode (the umask applies), never one
        // that others may write.
        fs::create_directory(to, from, ec);
        if (ec) {
            error = failure("cannot create folder", to, ec);
            return false;
        }
        journal.add(Change::MadeFolder, to);
        dropOthersWrite(to, ec);
        if (ec) {
            error = failure("cannot set the mode of", to, ec);
            return false;
        }
        return true;
    }

    if (exists) {
        if (isRealFolder(existing)) {
            error = "cannot replace folder " + to.string() + " with a file";
            return false;
        }
        // The older file is moved, not overwritten: a running executable
        // can be replaced that way, and the rollback has it back.
        if (!moveAside(to, relative, backup, journal, error)) return false;
        ++outcome.filesReplaced;
    }
    if (source.type() == fs::file_type::symlink) {
        const fs::path linkTarget = fs::read_symlink(from, ec);
        if (!ec) fs::create_symlink(linkTarget, to, ec);
    } else {
        fs::copy_file(from, to, fs::copy_options::none, ec);
    }
    if (!ec && source.type() != fs::file_type::symlink) dropOthersWrite(to, ec);
    if (ec) {
        // A partial file may stand at the place; the rollback removes it.
        journal.add(Change::Placed, to);
        error = failure("cannot write", to, ec);
        return false;
    }
    journal.add(Change::Placed, to);
    ++outcome.filesWritten;
    return true;
}

}  // namespace

bool copyTree(const std::string& source, const std::string& target, const std::string& backup,
              CopyOutcome& outcome, std::string& error) {
    outcome = CopyOutcome{};
    std::error_code ec;
    if (fs::symlink_status(backup, ec).type() != fs::file_type::not_found) {
        error = "backup folder is in the way: " + backup;
        return false;
    }
    // The older files wait there for a rollback: the folder is private, so
    // that nobody can change what a rollback would put back.
    if (::mkdir(backup.c_str(), 0700) != 0) {
        error = failure("cannot create folder", backup, std::error_code(errno, std::generic_category()));
        return false;
    }
    // Parents sort before their children, so every folder exists before
    // anything is copied into it; the order is the same on every run.
    std::vector<fs::path> relatives;
    for (fs::recursive_directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec))
        relatives.push_back(it->path().lexically_relative(source));
    if (ec) {
        error = failure("cannot read", source, ec);
        return false;
    }
    std::sort(relatives.begin(), relatives.end());

    Journal journal;
    for (const fs::path& relative : relatives) {
        if (copyEntry(fs::path(source) / relative, relative, target, backup, journal, outcome,
                      error)) {
            continue;
        }
        outcome.rolledBack = true;
        journal.undo(outcome, error);
        if (outcome.rollbackComplete) fs::remove_all(backup, ec);
        return false;
    }
    fs::remove_all(backup, ec);
    return true;
}

}  // namespace installer
