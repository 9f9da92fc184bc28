// Checked unpacking of the update archive with libarchive: one pass reads
// every header and refuses the archive on the first entry that could write
// outside the destination, a second pass writes the entries.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "station/app/installer/installer.h"

namespace installer {

namespace {

using ReadArchive = std::unique_ptr<struct archive, decltype(&archive_read_free)>;
using DiskWriter = std::unique_ptr<struct archive, decltype(&archive_write_free)>;

constexpr int kMaxLinkHops = 40;

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) path += '/';
        path += parts[i];
    }
    return path;
}

std::string archiveError(struct archive* a, const char* what) {
    const char* text = archive_error_string(a);
    return std::string(what) + ": " + (text != nullptr ? text : "unknown error");
}

ReadArchive openArchive(const std::string& path, std::string& error) {
    ReadArchive a(archive_read_new(), &archive_read_free);
    if (!a) {
        error = "cannot create an archive reader";
        return ReadArchive(nullptr, &archive_read_free);
    }
    archive_read_support_format_zip(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        error = archiveError(a.get(), ("cannot open archive " + path).c_str());
        return ReadArchive(nullptr, &archive_read_free);
    }
    return a;
}

// A name inside the destination: relative, without "..", and not in the
// installer's own folders. The normal form drops "." parts and repeated
// slashes; empty when the name is refused.
std::string checkedName(const char* raw, std::string& error) {
    if (raw == nullptr || *raw == '\0') {
        error = "archive entry without a readable name";
        return {};
    }
    const std::string name(raw);
    if (name.front() == '/') {
        error = "absolute path in archive: " + name;
        return {};
    }
    const std::vector<std::string> parts = components(name);
    for (const std::string& part : parts) {
        if (part == "..") {
            error = "path leaves the installation folder: " + name;
            return {};
        }
    }
    if (parts.empty()) {
        error = "archive entry without a readable name";
        return {};
    }
    if (parts.front() == kUnpackFolder || parts.front() == kBackupFolder) {
        error = "archive entry in the installer's own folder: " + name;
        return {};
    }
    return joined(parts, parts.size());
}

// Follows the link at linkName through the archive's own links, as the file
// system would once everything is unpacked; false when it ever climbs
// above the destination, points at an absolute path or loops. The target
// is taken from the link's real parent: the folders of its name are
// followed first, since one of them may itself be a link ("s -> ." makes
// "s/l -> ../x" point above the destination).
bool linkStaysInside(const std::string& linkName, const std::map<std::string, std::string>& links) {
    std::vector<std::string> at;
    std::vector<std::string> parents = components(linkName);
    parents.pop_back();
    std::deque<std::string> pending(parents.begin(), parents.end());
    const std::string& first = links.at(linkName);
    if (!first.empty() && first.front() == '/') return false;
    for (std::string& part : components(first)) pending.push_back(std::move(part));
    int hops = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == "..") {
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        at.push_back(std::move(part));
        const auto link = links.find(joined(at, at.size()));
        if (link == links.end()) continue;
        if (++hops > kMaxLinkHops) return false;
        if (!link->second.empty() && link->second.front() == '/') return false;
        at.pop_back();
        const std::vector<std::string> target = components(link->second);
        pending.insert(pending.begin(), target.begin(), target.end());
    }
    return true;
}

// An entry's mode as unpacked: no set-id or sticky bits, nothing group or
// others may write (a file without execute bits thus 0644 at most), and
// always readable and writable by the owner.
mode_t cappedMode(mode_t mode, bool folder) { return (mode & 0755) | (folder ? 0700 : 0600); }

// Adds group and others' write to the process's umask for its scope; the
// umask is never looser meanwhile, the installer's one thread the only
// one that writes.
class StricterUmask {
public:
    StricterUmask() : old_(::umask(0777)) { ::umask(old_ | 0022); }
    ~StricterUmask() { ::umask(old_); }
    StricterUmask(const StricterUmask&) = delete;
    StricterUmask& operator=(const StricterUmask&) = delete;

private:
    mode_t old_;
};

struct CheckedEntry {
    std::string name;
    std::string linkTarget;  // for a symbolic link
};

// The first pass: every header is read and checked; nothing is written.
bool checkArchive(const std::string& archivePath, std::vector<CheckedEntry>& entries,
                  std::string& error) {
    ReadArchive a = openArchive(archivePath, error);
    if (!a) return false;
    std::map<std::string, std::string> links;
    struct archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(a.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) {
            error = archiveError(a.get(), "cannot read archive");
            return false;
        }
        CheckedEntry checked;
        checked.name = checkedName(archive_entry_pathname(entry), error);
        if (checked.name.empty()) return false;
        if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
            if (checkedName(hardlink, error).empty()) return false;
        }
        switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR:
            break;
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(entry);
            checked.linkTarget = target != nullptr ? target : "";
            if (checked.linkTarget.empty()) {
                error = "link without a target in archive: " + checked.name;
                return false;
            }
            links[checked.name] = checked.linkTarget;
            break;
        }
        default:
            error = "not a file, folder or link in archive: " + checked.name;
            return false;
        }
        entries.push_back(std::move(checked));
        if (archive_read_data_skip(a.get()) < ARCHIVE_WARN) {
            error = archiveError(a.get(), "cannot read archive");
            return false;
        }
    }
    for (const auto& [name, target] : links) {
        if (!linkStaysInside(name, links)) {
            error = "link leaves the installation folder: " + name + " -> " + target;
            return false;
        }
    }
    return true;
}

// Writes one entry and its data to the disk. By hand rather than with
// archive_read_extract2, which reports a refused or failed write, and data
// that fails its checksum, as mere warnings: an entry the disk writer
// would not place (one that would be written through a link, a file where
// a folder stands, a full disk) would then be left out of an update that
// counts as unpacked, and a damaged file put in place.
bool writeEntry(struct archive* reader, struct archive_entry* entry, struct archive* disk,
                const std::string& name, std::string& error) {
    if (archive_write_header(disk, entry) < ARCHIVE_WARN) {
        error = archiveError(disk, ("cannot unpack " + name).c_str());
        return false;
    }
    la_int64_t end = 0;
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) break;
        // The reader warns of data that does not match its entry (a bad
        // checksum, a wrong size) and hands it over all the same.
        if (status != ARCHIVE_OK) {
            error = archiveError(reader, ("cannot read " + name).c_str());
            return false;
        }
        // A warning here is the writer cutting the file short.
        if (archive_write_data_block(disk, block, size, offset) < ARCHIVE_OK) {
            error = archiveError(disk, ("cannot unpack " + name).c_str());
            return false;
        }
        end = std::max(end, offset + static_cast<la_int64_t>(size));
    }
    // A zip entry's data can end before the size its header gives, with no
    // word from the reader, and the disk writer would fill the rest of the
    // file with zeros.
    if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_size_is_set(entry) &&
        end != archive_entry_size(entry)) {
        error = "cannot read " + name + ": its data ends at byte " + std::to_string(end) + " of " +
                std::to_string(archive_entry_size(entry));
        return false;
    }
    if (archive_write_finish_entry(disk) < ARCHIVE_WARN) {
        error = archiveError(disk, ("cannot unpack " + name).c_str());
        return false;
    }
    return true;
}

}  // namespace

bool extractArchive(const std::string& archivePath, const std::string& destination,
                    std::string& error) {
    std::vector<CheckedEntry> entries;
    if (!checkArchive(archivePath, entries, error)) return false;

    // The unpacked tree is the station's alone until it is copied: nobody
    // else may add to it or change it meanwhile.
    std::error_code ec;
    const std::filesystem::path destinationPath(destination);
    if (destinationPath.has_parent_path()) std::filesystem::create_directories(destinationPath.parent_path(), ec);
    if (::mkdir(destination.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + destination + ": " + std::strerror(errno);
        return false;
    }
    // Every written path is spelled from the resolved destination, so the
    // disk writer's link checks see no link of ours in its prefix.
    const std::filesystem::path root = std::filesystem::canonical(destination, ec);
    if (ec) {
        error = "cannot create " + destination + ": " + ec.message();
        return false;
    }

    ReadArchive a = openArchive(archivePath, error);
    if (!a) return false;
    // The disk writer gives the folders it makes for names the archive does
    // not list the umask's mode (0775 under umask 000); with group and
    // others' write added to the umask while it writes, they are no looser
    // than the listed ones.
    const StricterUmask stricter;
    DiskWriter disk(archive_write_disk_new(), &archive_write_free);
    if (!disk) {
        error = "cannot create an archive writer";
        return false;
    }
    archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    struct archive_entry* entry = nullptr;
    for (std::size_t index = 0;; ++index) {
        const int status = archive_read_next_header(a.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) {
            error = archiveError(a.get(), "cannot read archive");
            return false;
        }
        // The file was checked a moment ago; the second reading must be the
        // same archive.
        std::string nameError;
        const std::string name = checkedName(archive_entry_pathname(entry), nameError);
        const char* symlink = archive_entry_symlink(entry);
        if (index >= entries.size() || name != entries[index].name ||
            (archive_entry_filetype(entry) == AE_IFLNK) != !entries[index].linkTarget.empty() ||
            (symlink != nullptr && entries[index].linkTarget != symlink)) {
            error = "archive changed while it was unpacked";
            return false;
        }
        archive_entry_set_pathname(entry, (root / name).c_str());
        if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
            const std::string target = checkedName(hardlink, nameError);
            if (target.empty()) {
                error = nameError;
                return false;
            }
            archive_entry_set_hardlink(entry, (root / target).c_str());
        }
        // No set-user-id, set-group-id or sticky bits from an archive, and
        // nothing that others may write: at most 0755, and 0644 for a file
        // that is not run. The owner can always read and write what was
        // unpacked; the disk writer applies the umask on top.
        const bool folder = archive_entry_filetype(entry) == AE_IFDIR;
        archive_entry_set_perm(entry, cappedMode(archive_entry_perm(entry), folder));
        if (!writeEntry(a.get(), entry, disk.get(), name, error)) return false;
    }
    if (archive_write_close(disk.get()) < ARCHIVE_WARN) {
        error = archiveError(disk.get(), "cannot finish unpacking");
        return false;
    }
    return true;
}

}  // namespace installer
