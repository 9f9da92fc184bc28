// Real zip archives for the update tests, written with libarchive, with
// whatever entry names and types a test needs, hostile ones included.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace update_test {

struct ZipEntry {
    enum Type { File, Folder, Link, CharDevice };
    std::string name;
    Type type = File;
    std::string content;  // a file's bytes or a link's target
    unsigned perm = 0644;
};

namespace detail {

// The zip writer takes no devices; such an entry is written as an empty
// file and its Unix mode is then set in the central directory, where
// the reader takes it from.
inline bool patchModes(const std::string& path, const std::vector<ZipEntry>& entries) {
    std::vector<unsigned char> bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    for (std::size_t i = 0; i + 46 <= bytes.size(); ++i) {
        if (bytes[i] != 0x50 || bytes[i + 1] != 0x4b || bytes[i + 2] != 1 || bytes[i + 3] != 2)
            continue;
        const std::size_t nameLength = bytes[i + 28] | bytes[i + 29] << 8;
        if (i + 46 + nameLength > bytes.size()) return false;
        const std::string name(reinterpret_cast<const char*>(&bytes[i + 46]), nameLength);
        for (const ZipEntry& e : entries) {
            if (e.name != name || e.type != ZipEntry::CharDevice) continue;
            const unsigned mode = 0020000u | e.perm;
            bytes[i + 40] = mode & 0xff;
            bytes[i + 41] = (mode >> 8) & 0xff;
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace detail

inline bool writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
    struct archive* a = archive_write_new();
    bool ok = archive_write_set_format_zip(a) == ARCHIVE_OK &&
              archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
    bool patch = false;
    for (const ZipEntry& e : entries) {
        if (!ok) break;
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.perm);
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (e.type) {
        case ZipEntry::Folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case ZipEntry::Link:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.content.c_str());
            break;
        case ZipEntry::CharDevice:
            patch = true;
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, 0);
            break;
        case ZipEntry::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
            break;
        }
        ok = archive_write_header(a, entry) == ARCHIVE_OK;
        if (ok && e.type == ZipEntry::File && !e.content.empty()) {
            ok = archive_write_data(a, e.content.data(), e.content.size()) ==
                 static_cast<la_ssize_t>(e.content.size());
        }
        archive_entry_free(entry);
    }
    ok = archive_write_close(a) == ARCHIVE_OK && ok;
    archive_write_free(a);
    return ok && (!patch || detail::patchModes(path, entries));
}

}  // namespace update_test
