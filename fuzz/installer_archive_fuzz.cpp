// The update installer's checked unpacking of the downloaded archive into a
// scratch folder. Beside the destination stands a folder with a file of
// known content, which nothing may touch. The first input byte chooses the
// layout of the rest:
//   bit 0 clear  the archive's bytes as they are (zip, or anything else);
//   bit 0 set    at most 8 entries that the target writes as a zip with
//                libarchive, each a type byte (0 file, 1 folder, 2 link,
//                3 device), a permission byte (shifted left by 1, with the
//                set-id bits taken from the type byte's high bits), then the
//                name and the content (the link's target) as an 8-bit length
//                and the bytes.
//
// What must hold, whether the unpacking succeeds or fails: nothing appears
// or changes outside the destination; nothing in it is a device, pipe or
// socket or has a set-user-id, set-group-id or sticky bit; no hard link
// reaches the file outside. After a success every link in the destination,
// followed as the file system follows it, stays inside, and every entry of
// the archive (as a second reader of the archive lists it; the last of
// each name, unless a later one goes below it) stands in the destination
// as it is in the archive: a folder, a link to the same text, a file with
// the same bytes.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/scratch_dir.h"
#include "overlay/protocol/wire.h"
#include "station/app/installer/installer.h"
#include "tests/station/app/installer/zip_writer.h"

namespace {

namespace fs = std::filesystem;

const std::string kVictimText = "the station's own file\n";

struct Layout {
    fs::path archive, root, destination, outside, victim;
};

const Layout& layout() {
    static const Layout l = [] {
        Layout x;
        const fs::path base = orvix::fuzz::scratchDir();
        x.archive = base / "update.zip";
        x.root = base / "install";
        x.destination = x.root / "_update_tmp";
        x.outside = x.root / "kept";
        x.victim = x.outside / "program";
        fs::create_directories(x.outside);
        const std::string& t = kVictimText;
        orvix::fuzz::putFile(x.victim.string(), reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
        return x;
    }();
    return l;
}

// The zip of the scripted entries; false when libarchive refuses to write
// them (then there is nothing to unpack).
bool writeScripted(orvix::Reader& input, const fs::path& to) {
    std::vector<update_test::ZipEntry> entries;
    while (entries.size() < 8 && input.remaining() >= 4) {
        const std::uint8_t type = input.u8();
        const std::uint8_t perm = input.u8();
        update_test::ZipEntry e;
        e.type = static_cast<update_test::ZipEntry::Type>(type % 4);
        e.perm = (static_cast<unsigned>(perm) << 1 | (type >> 5) << 9) & 07777;
        const orvix::Bytes name = input.fixed(std::min<std::size_t>(input.u8(), input.remaining()));
        const orvix::Bytes content = input.fixed(std::min<std::size_t>(input.u8(), input.remaining()));
        e.name.assign(name.begin(), name.end());
        e.content.assign(content.begin(), content.end());
        // libarchive takes names as C strings.
        if (e.name.find('\0') != std::string::npos || e.content.find('\0') != std::string::npos) continue;
        entries.push_back(std::move(e));
    }
    return update_test::writeZip(to.string(), entries);
}

// Follows the link at path as the file system would, through the links
// unpacked beside it; false when it climbs above root, is absolute or
// loops.
bool linkStaysInside(const fs::path& root, const fs::path& link) {
    fs::path at = link.parent_path();
    std::deque<fs::path> pending;
    std::error_code ec;
    const fs::path first = fs::read_symlink(link, ec);
    if (ec || first.is_absolute()) return false;
    for (const fs::path& part : first) pending.push_back(part);
    for (int hops = 0; !pending.empty();) {
        const fs::path part = pending.front();
        pending.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (at == root) return false;
            at = at.parent_path();
            continue;
        }
        const fs::path next = at / part;
        if (!fs::is_symlink(next, ec)) {
            at = next;
            continue;
        }
        if (++hops > 40) return false;
        const fs::path target = fs::read_symlink(next, ec);
        if (ec || target.is_absolute()) return false;
        pending.insert(pending.begin(), target.begin(), target.end());
    }
    return true;
}

void checkDestination(const fs::path& root, bool unpacked) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st;
        FUZZ_CHECK(lstat(it->path().c_str(), &st) == 0);
        FUZZ_CHECK(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
        if (!S_ISLNK(st.st_mode)) FUZZ_CHECK((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) == 0);
        if (S_ISLNK(st.st_mode) && unpacked) FUZZ_CHECK(linkStaysInside(root, it->path()));
    }
    FUZZ_CHECK(!ec);
}

// One entry as the archive holds it.
struct Listed {
    int type = 0;
    std::string data;  // a file's bytes, a link's target
    std::size_t order = 0;
};

// The names as the unpacking spells them: no empty or "." parts.
std::string normalName(const std::string& name) {
    std::string out;
    for (const fs::path& part : fs::path(name)) {
        const std::string p = part.string();
        if (p.empty() || p == "." || p == "/") continue;
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

// Every entry of the zip, the last of each name winning.
std::map<std::string, Listed> listArchive(const fs::path& path) {
    std::map<std::string, Listed> entries;
    std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
    archive_read_support_format_zip(a.get());
    FUZZ_CHECK(archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) == ARCHIVE_OK);
    struct archive_entry* entry = nullptr;
    for (std::size_t order = 0;; ++order) {
        const int status = archive_read_next_header(a.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        // The unpacking read the same archive to its end.
        FUZZ_CHECK(status >= ARCHIVE_WARN);
        Listed listed;
        listed.type = archive_entry_filetype(entry);
        listed.order = order;
        if (listed.type == AE_IFLNK) {
            listed.data = archive_entry_symlink(entry);
        } else if (listed.type == AE_IFREG) {
            char buffer[16384];
            for (;;) {
                const la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
                FUZZ_CHECK(n >= 0);
                if (n == 0) break;
                listed.data.append(buffer, static_cast<std::size_t>(n));
            }
        }
        entries[normalName(archive_entry_pathname(entry))] = std::move(listed);
    }
    return entries;
}

void checkComplete(const fs::path& archive, const fs::path& root) {
    const std::map<std::string, Listed> entries = listArchive(archive);
    for (const auto& [name, listed] : entries) {
        // A later entry below this name made it a folder.
        bool below = false;
        const std::string folder = name + "/";
        for (auto it = entries.lower_bound(folder); it != entries.end() && it->first.rfind(folder, 0) == 0; ++it)
            if (it->second.order > listed.order) below = true;
        if (below) continue;
        const fs::path path = root / name;
        struct stat st;
        FUZZ_CHECK(lstat(path.c_str(), &st) == 0);
        switch (listed.type) {
        case AE_IFDIR: FUZZ_CHECK(S_ISDIR(st.st_mode)); break;
        case AE_IFLNK:
            FUZZ_CHECK(S_ISLNK(st.st_mode));
            FUZZ_CHECK(fs::read_symlink(path).string() == listed.data);
            break;
        default: {
            FUZZ_CHECK(S_ISREG(st.st_mode));
            const orvix::Bytes bytes = orvix::fuzz::fileBytes(path.string());
            FUZZ_CHECK(std::string(bytes.begin(), bytes.end()) == listed.data);
        }
        }
    }
}

void checkOutside(const Layout& l) {
    // The install folder holds the destination and the kept folder, which
    // holds its one file, unchanged and linked from nowhere else.
    std::size_t count = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(l.root)) {
        FUZZ_CHECK(e.path() == l.destination || e.path() == l.outside);
        ++count;
    }
    FUZZ_CHECK(count <= 2);
    count = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(l.outside)) {
        FUZZ_CHECK(e.path() == l.victim);
        ++count;
    }
    FUZZ_CHECK(count == 1);
    struct stat st;
    FUZZ_CHECK(lstat(l.victim.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1);
    const orvix::Bytes text = orvix::fuzz::fileBytes(l.victim.string());
    FUZZ_CHECK(std::string(text.begin(), text.end()) == kVictimText);
    // Nothing beside the install folder either.
    for (const fs::directory_entry& e : fs::directory_iterator(l.root.parent_path()))
        FUZZ_CHECK(e.path() == l.root || e.path() == l.archive);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const Layout& l = layout();
    std::error_code ec;
    fs::remove_all(l.destination, ec);
    fs::remove(l.archive, ec);
    if (data[0] & 1) {
        orvix::Reader input(data + 1, size - 1);
        if (!writeScripted(input, l.archive)) return 0;
    } else {
        orvix::fuzz::putFile(l.archive.string(), data + 1, size - 1);
    }

    std::string error;
    const bool unpacked = installer::extractArchive(l.archive.string(), l.destination.string(), error);
    FUZZ_CHECK(unpacked == error.empty());
    if (fs::exists(l.destination, ec)) checkDestination(l.destination, unpacked);
    checkOutside(l);
    if (unpacked) checkComplete(l.archive, l.destination);
    return 0;
}
