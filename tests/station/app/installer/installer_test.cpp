// The update installer's steps on real archives, folders and processes.
#include "station/app/installer/installer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/station/app/installer/zip_writer.h"
#include "tests/station/base/planted_link.h"

namespace {

namespace fs = std::filesystem;
using update_test::writeZip;
using update_test::ZipEntry;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every path below root, relative, sorted: what a test compares before and
// after a step that must change nothing.
std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> paths;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        paths.push_back(it->path().lexically_relative(root).string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

class Sandbox {
public:
    Sandbox() : root_(dir_.path().toStdString()) {}
    const fs::path& root() const { return root_; }
    fs::path path(const std::string& name) const { return root_ / name; }

private:
    QTemporaryDir dir_;
    fs::path root_;
};

struct RefusedCase {
    const char* name;
    std::vector<ZipEntry> entries;
    const char* reason;
};

// Each archive starts with a harmless file, so that a refusal shows that
// nothing at all was written, not only the bad entry.
TEST(Extract, RefusesEntriesThatCouldLeaveTheFolder) {
    Sandbox box;
    const std::string outside = box.path("outside.txt").string();
    const ZipEntry good{"good.txt", ZipEntry::File, "good"};
    const ZipEntry folderD{"d/", ZipEntry::Folder, ""};
    const std::vector<RefusedCase> cases = {
        {"absolute path", {good, {outside, ZipEntry::File, "x"}}, "absolute path"},
        {"parent part", {good, {"../outside.txt", ZipEntry::File, "x"}}, "leaves the installation"},
        {"parent inside", {good, {"a/../../outside.txt", ZipEntry::File, "x"}}, "leaves the installation"},
        {"link up", {good, {"l", ZipEntry::Link, "../outside.txt"}}, "link leaves"},
        {"absolute link", {good, {"l", ZipEntry::Link, "/etc"}}, "link leaves"},
        {"hidden absolute link", {good, folderD, {"d/l", ZipEntry::Link, "x/../../../etc"}},
         "link leaves"},
        // Each link stays inside on its own; followed through the first,
        // the second climbs out.
        {"link through link", {good, folderD, {"d/l", ZipEntry::Link, ".."},
                               {"e", ZipEntry::Link, "d/l/.."}}, "link leaves"},
        {"link loop", {good, {"a", ZipEntry::Link, "b"}, {"b", ZipEntry::Link, "a"}}, "link leaves"},
        // "s" is the destination itself, so "s/l" stands in it and "../x"
        // climbs out; our own check must see it, not only the disk writer.
        {"link beside a link to its folder",
         {good, {"s", ZipEntry::Link, "."}, {"s/l", ZipEntry::Link, "../x"}},
         "link leaves the installation folder: s/l -> ../x"},
        {"device", {good, {"tty", ZipEntry::CharDevice, ""}}, "not a file, folder or link"},
        {"installer folder", {good, {"_update_backup/x", ZipEntry::File, "x"}}, "own folder"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path zip = box.path("refused.zip");
        const fs::path destination = box.path("install/_update_tmp");
        ASSERT_TRUE(writeZip(zip, c.entries));
        const std::vector<std::string> before = listing(box.root());
        std::string error;
        EXPECT_FALSE(installer::extractArchive(zip, destination, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(listing(box.root()), before);
        EXPECT_FALSE(fs::exists(outside));
    }
    std::string error;
    ASSERT_TRUE(writeZip(box.path("junk.zip"), {}));
    writeText(box.path("junk.zip"), "PK not really a zip");
    EXPECT_FALSE(installer::extractArchive(box.path("junk.zip"), box.path("x"), error));
    EXPECT_NE(error.find("cannot"), std::string::npos) << error;
}

// Entries that pass the checks but that the disk writer will not place:
// the unpacking fails and names the entry, rather than counting an update
// with a file left out as unpacked.
TEST(Extract, FailsWhenAnEntryCannotBeWritten) {
    Sandbox box;
    const struct {
        const char* name;
        std::vector<ZipEntry> entries;
        const char* reason;
    } cases[] = {
        {"file through an inside link",
         {{"d", ZipEntry::Link, "."}, {"d/e", ZipEntry::File, "payload"}},
         "cannot unpack d/e"},
        {"file where a full folder stands",
         {{"a/", ZipEntry::Folder, ""}, {"a/x", ZipEntry::File, "x"}, {"a", ZipEntry::File, "y"}},
         "cannot unpack a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path zip = box.path("update.zip");
        const fs::path destination = box.path("install/_update_tmp");
        fs::remove_all(destination);
        ASSERT_TRUE(writeZip(zip, c.entries));
        std::string error;
        EXPECT_FALSE(installer::extractArchive(zip, destination, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

// The reader hands over a file whose bytes fail their checksum with no
// more than a warning; such a file is never put in place as unpacked.
TEST(Extract, FailsOnAFileThatDoesNotMatchItsChecksum) {
    Sandbox box;
    const fs::path zip = box.path("update.zip");
    ASSERT_TRUE(writeZip(zip, {{"bin/program", ZipEntry::File, "the program's bytes"}}));
    // The checksum stands behind the data and in the central directory.
    std::string bytes = readText(zip);
    for (const auto& [signature, at] : {std::pair{std::string("PK\x07\x08"), 4}, {std::string("PK\x01\x02"), 16}}) {
        const std::size_t record = bytes.find(signature);
        ASSERT_NE(record, std::string::npos) << signature;
        bytes[record + at] = static_cast<char>(bytes[record + at] ^ 1);
    }
    writeText(zip, bytes);
    std::string error;
    EXPECT_FALSE(installer::extractArchive(zip, box.path("install/_update_tmp"), error));
    EXPECT_NE(error.find("cannot read bin/program"), std::string::npos) << error;
    EXPECT_NE(error.find("CRC"), std::string::npos) << error;
}

// A zip whose one stored file claims 19 bytes and holds none: the reader
// hands over no data without a word, and the disk writer would fill the
// file with zeros up to the size.
std::string zipOfAnEmptiedFile() {
    std::string out;
    const auto le = [&out](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    const std::string name = "bin/program";
    le(0x04034b50, 4), le(20, 2), le(0, 2), le(0, 2), le(0, 2), le(0x21, 2);  // local header, stored
    le(0, 4), le(0, 4), le(19, 4), le(std::uint32_t(name.size()), 2), le(0, 2);  // crc, sizes 0 and 19
    out += name;
    const auto central = std::uint32_t(out.size());
    le(0x02014b50, 4), le(0x0314, 2), le(20, 2), le(0, 2), le(0, 2), le(0, 2), le(0x21, 2);
    le(0, 4), le(0, 4), le(19, 4), le(std::uint32_t(name.size()), 2), le(0, 2), le(0, 2), le(0, 2), le(0, 2);
    le(0100644u << 16, 4), le(0, 4);
    out += name;
    const auto centralSize = std::uint32_t(out.size()) - central;
    le(0x06054b50, 4), le(0, 2), le(0, 2), le(1, 2), le(1, 2), le(centralSize, 4), le(central, 4), le(0, 2);
    return out;
}

TEST(Extract, FailsOnAFileWhoseDataEndsBeforeItsSize) {
    Sandbox box;
    const fs::path zip = box.path("update.zip");
    writeText(zip, zipOfAnEmptiedFile());
    std::string error;
    EXPECT_FALSE(installer::extractArchive(zip, box.path("install/_update_tmp"), error));
    EXPECT_NE(error.find("cannot read bin/program: its data ends at byte 0 of 19"), std::string::npos) << error;
}

TEST(Extract, UnpacksFilesFoldersAndInsideLinks) {
    Sandbox box;
    const fs::path zip = box.path("release.zip");
    ASSERT_TRUE(writeZip(zip, {
                                  {"bin/", ZipEntry::Folder, "", 0755},
                                  {"bin/program", ZipEntry::File, "#!/bin/sh\n", 04755},
                                  {"lib/libx.so.1", ZipEntry::File, "library", 0644},
                                  {"lib/libx.so", ZipEntry::Link, "libx.so.1"},
                                  {"bin/libx", ZipEntry::Link, "../lib/libx.so"},
                                  {"./docs//readme.txt", ZipEntry::File, "привет", 0600},
                              }));
    const fs::path destination = box.path("install/_update_tmp");
    std::string error;
    ASSERT_TRUE(installer::extractArchive(zip, destination, error)) << error;
    EXPECT_EQ(readText(destination / "bin/program"), "#!/bin/sh\n");
    EXPECT_EQ(readText(destination / "docs/readme.txt"), "привет");
    EXPECT_EQ(readText(destination / "bin/libx"), "library");
    EXPECT_EQ(fs::read_symlink(destination / "lib/libx.so"), "libx.so.1");
    struct stat st {};
    ASSERT_EQ(::stat((destination / "bin/program").c_str(), &st), 0);
    // The executable bit stays; the set-user-id bit from the archive does not.
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_FALSE(st.st_mode & S_ISUID);
}

// Sets the process's umask for the scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every entry below root whose mode lets group or others write, or carries
// a set-id or sticky bit, with its mode.
std::vector<std::string> looseModes(const fs::path& root) {
    std::vector<std::string> loose;
    for (const std::string& name : listing(root)) {
        const mode_t mode = modeOf(root / name);
        if (!fs::is_symlink(root / name) && (mode & 07022) != 0)
            loose.push_back(name + " " + QString::number(mode, 8).toStdString());
    }
    return loose;
}

// An archive of loose modes under umask 000, unpacked and not yet copied:
// the unpacked tree stands in the installation folder while the copy runs,
// so its entries are capped by the unpacking itself, whatever the copy
// sets afterwards.
TEST(Extract, UnpackedEntriesAreCappedBeforeTheCopy) {
    ScopedUmask umask(0);
    Sandbox box;
    const fs::path zip = box.path("release.zip");
    ASSERT_TRUE(writeZip(zip, {
                                  {"bin/", ZipEntry::Folder, "", 0777},
                                  {"bin/program", ZipEntry::File, "#!/bin/sh\n", 0777},
                                  {"share/doc/", ZipEntry::Folder, "", 0777},
                                  {"share/doc/readme.txt", ZipEntry::File, "text", 0666},
                                  {"lib/deep/libx.so.1", ZipEntry::File, "library", 0664},
                                  {"setid", ZipEntry::File, "x", 06777},
                                  {"sticky/", ZipEntry::Folder, "", 01777},
                              }));
    const fs::path unpacked = box.path("install") / installer::kUnpackFolder;
    std::string error;
    ASSERT_TRUE(installer::extractArchive(zip, unpacked, error)) << error;
    const struct {
        const char* path;
        mode_t mode;
    } expected[] = {
        {"bin", 0755}, {"bin/program", 0755}, {"share/doc", 0755}, {"share/doc/readme.txt", 0644},
        {"lib/deep/libx.so.1", 0644}, {"setid", 0755}, {"sticky", 0755},
    };
    for (const auto& e : expected) EXPECT_EQ(modeOf(unpacked / e.path), e.mode) << e.path;
    // Folders the archive does not list but its names need are no looser.
    EXPECT_EQ(looseModes(unpacked), std::vector<std::string>());
}

// Under umask 000 an archive's 0777 entries would stay writable by anyone,
// in the unpacked tree and in the installation: capped at 0755 (0644 for a
// file that is not run), and the unpacked tree is the owner's alone.
TEST(Extract, ModesAreCappedWhateverTheArchiveAndTheUmask) {
    ScopedUmask umask(0);
    Sandbox box;
    const fs::path zip = box.path("release.zip");
    ASSERT_TRUE(writeZip(zip, {
                                  {"bin/", ZipEntry::Folder, "", 0777},
                                  {"bin/program", ZipEntry::File, "#!/bin/sh\n", 0777},
                                  {"share/doc/", ZipEntry::Folder, "", 0777},
                                  {"share/doc/readme.txt", ZipEntry::File, "text", 0666},
                                  {"setid", ZipEntry::File, "x", 06777},
                              }));
    const fs::path target = box.path("install");
    fs::create_directories(target);
    const fs::path unpacked = target / installer::kUnpackFolder;
    std::string error;
    ASSERT_TRUE(installer::extractArchive(zip, unpacked, error)) << error;
    EXPECT_EQ(modeOf(unpacked), 0700u);
    installer::CopyOutcome outcome;
    ASSERT_TRUE(installer::copyTree(unpacked, target, target / installer::kBackupFolder, outcome, error)) << error;
    const struct {
        const char* path;
        mode_t mode;
    } expected[] = {
        {"bin", 0755}, {"bin/program", 0755}, {"share", 0755}, {"share/doc", 0755},
        {"share/doc/readme.txt", 0644}, {"setid", 0755},
    };
    for (const auto& e : expected) EXPECT_EQ(modeOf(target / e.path), e.mode) << e.path;
}

// A tree in the target: two files the update replaces, a link to a file
// outside, and a folder where the update brings a file.
struct Installation {
    explicit Installation(const fs::path& root) : root(root) {
        writeText(root / "a.txt", "old a");
        writeText(root / "sub/b.txt", "old b");
        writeText(root / "kept.txt", "kept");
        fs::create_directories(root / "z");
    }
    fs::path root;
};

TEST(CopyTree, ReplacesFilesWithoutFollowingLinks) {
    Sandbox box;
    const fs::path target = box.path("install");
    Installation install(target);
    writeText(box.path("outside.txt"), "outside");
    fs::create_symlink(box.path("outside.txt"), target / "cfg");
    const fs::path source = box.path("new");
    writeText(source / "a.txt", "new a");
    writeText(source / "sub/b.txt", "new b");
    writeText(source / "newdir/c.txt", "new c");
    writeText(source / "cfg", "new cfg");
    fs::create_symlink("a.txt", source / "alias");

    installer::CopyOutcome outcome;
    std::string error;
    ASSERT_TRUE(installer::copyTree(source, target, target / "_update_backup", outcome, error))
        << error;
    EXPECT_EQ(readText(target / "a.txt"), "new a");
    EXPECT_EQ(readText(target / "sub/b.txt"), "new b");
    EXPECT_EQ(readText(target / "newdir/c.txt"), "new c");
    EXPECT_EQ(readText(target / "kept.txt"), "kept");
    EXPECT_EQ(fs::read_symlink(target / "alias"), "a.txt");
    // The link in the target was replaced, the file it named left alone.
    EXPECT_FALSE(fs::is_symlink(target / "cfg"));
    EXPECT_EQ(readText(target / "cfg"), "new cfg");
    EXPECT_EQ(readText(box.path("outside.txt")), "outside");
    EXPECT_FALSE(fs::exists(target / "_update_backup"));
    EXPECT_EQ(outcome.filesWritten, 5u);
    EXPECT_EQ(outcome.filesReplaced, 3u);
    EXPECT_FALSE(outcome.rolledBack);
}

TEST(CopyTree, FailurePartWayRestoresTheOldTree) {
    Sandbox box;
    const fs::path target = box.path("install");
    Installation install(target);
    const std::vector<std::string> before = listing(target);
    const fs::path source = box.path("new");
    // Sorted, the conflicting "z" comes after every other entry, so the
    // copy has replaced and added files by the time it fails.
    writeText(source / "a.txt", "new a");
    writeText(source / "newdir/deeper/c.txt", "new c");
    writeText(source / "new.txt", "new");
    writeText(source / "sub/b.txt", "new b");
    writeText(source / "z", "a file where a folder is");

    installer::CopyOutcome outcome;
    std::string error;
    EXPECT_FALSE(installer::copyTree(source, target, target / "_update_backup", outcome, error));
    EXPECT_NE(error.find("cannot replace folder"), std::string::npos) << error;
    EXPECT_TRUE(outcome.rolledBack);
    EXPECT_TRUE(outcome.rollbackComplete);
    EXPECT_EQ(outcome.filesRestored, 2u);
    EXPECT_EQ(listing(target), before);
    EXPECT_EQ(readText(target / "a.txt"), "old a");
    EXPECT_EQ(readText(target / "sub/b.txt"), "old b");

    // Older files a rollback could not put back are never cleared away by
    // the next copy.
    writeText(target / "_update_backup/a.txt", "older a");
    fs::remove(source / "z");
    EXPECT_FALSE(installer::copyTree(source, target, target / "_update_backup", outcome, error));
    EXPECT_NE(error.find("backup folder is in the way"), std::string::npos) << error;
    EXPECT_EQ(readText(target / "_update_backup/a.txt"), "older a");
    EXPECT_EQ(readText(target / "a.txt"), "old a");
}

TEST(WaitForProcessEnd, ReturnsWhenTheProcessEnds) {
    QProcess cat;
    cat.start(QStringLiteral("/bin/cat"), {});
    ASSERT_TRUE(cat.waitForStarted());
    const pid_t pid = static_cast<pid_t>(cat.processId());
    // Still reading its input: the wait gives up at its limit.
    EXPECT_FALSE(installer::waitForProcessEnd(pid, std::chrono::milliseconds(50)));
    cat.closeWriteChannel();
    EXPECT_TRUE(installer::waitForProcessEnd(pid, std::chrono::milliseconds(60000)));
    EXPECT_TRUE(cat.waitForFinished());
    EXPECT_TRUE(installer::waitForProcessEnd(0, std::chrono::milliseconds(0)));
}

// The program the installer starts again in folder: it notes where it was
// started.
void writeNotingProgram(const fs::path& folder) {
    writeText(folder / "program", "#!/bin/sh\npwd > restarted.txt\n");
    fs::permissions(folder / "program", fs::perms::owner_all);
}

// Waits until the program of writeNotingProgram has noted its folder.
bool waitForRestart(const fs::path& folder) {
    const fs::path marker = folder / "restarted.txt";
    return QTest::qWaitFor([&] { return fs::exists(marker) && !readText(marker).empty(); }, 60000);
}

// An installation folder with a program that notes where it was started,
// an update archive in a download folder of the station's kind, and what
// the install must leave behind.
struct InstallCase {
    const char* name;
    std::vector<ZipEntry> entries;
    bool ok;
    std::vector<const char*> logged;  // messages after "installing update"
};

TEST(RunInstall, InstallsOrKeepsTheOldVersionAndRestarts) {
    const ZipEntry newA{"a.txt", ZipEntry::File, "new a"};
    const std::vector<InstallCase> cases = {
        {"update", {newA, {"sub/b.txt", ZipEntry::File, "new b"}, {"added/c.txt", ZipEntry::File, "c"}},
         true, {"installed ok"}},
        {"escaping entry", {newA, {"../outside.txt", ZipEntry::File, "x"}}, false,
         {"FAILED: path leaves the installation folder: ../outside.txt"}},
        {"conflict", {newA, {"z", ZipEntry::File, "x"}}, false,
         {"FAILED: cannot replace folder", "rolled back, the previous version is restored (1 files put back)"}},
    };
    for (const InstallCase& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        const fs::path folder = box.path("install");
        Installation install(folder);
        writeNotingProgram(folder);
        const fs::path downloads = box.path("tarvex_update-abc123");
        fs::create_directories(downloads);
        const fs::path zip = downloads / "tarvex_update.zip";
        ASSERT_TRUE(writeZip(zip, c.entries));

        installer::InstallRequest request;
        request.archive = zip;
        request.folder = folder;
        request.program = "program";
        EXPECT_EQ(installer::runInstall(request), c.ok ? 0 : 1);

        const QString log = QString::fromStdString(readText(folder / installer::kLogFile));
        const QStringList lines = log.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 1 + static_cast<qsizetype>(c.logged.size())) << log.toStdString();
        const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d (.*)$"));
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QRegularExpressionMatch m = stamp.match(lines[i]);
            ASSERT_TRUE(m.hasMatch()) << lines[i].toStdString();
            const QString expected = i == 0 ? QStringLiteral("installing update")
                                            : QString::fromUtf8(c.logged[i - 1]);
            EXPECT_TRUE(m.captured(1).startsWith(expected)) << lines[i].toStdString();
        }
        EXPECT_TRUE(log.endsWith(QStringLiteral("\r\n")));

        EXPECT_FALSE(fs::exists(folder / installer::kUnpackFolder));
        EXPECT_FALSE(fs::exists(folder / installer::kBackupFolder));
        EXPECT_FALSE(fs::exists(box.path("outside.txt")));
        EXPECT_EQ(readText(folder / "a.txt"), c.ok ? "new a" : "old a");
        EXPECT_EQ(readText(folder / "sub/b.txt"), c.ok ? "new b" : "old b");
        EXPECT_TRUE(fs::is_directory(folder / "z"));
        EXPECT_EQ(fs::exists(downloads), !c.ok);
        EXPECT_EQ(fs::exists(folder / installer::kFailedFile), !c.ok);
        if (!c.ok) {
            EXPECT_EQ(readText(folder / installer::kFailedFile),
                      "update failed, see update_install.log\r\n");
        }
        // Started again in both cases, from its own folder.
        EXPECT_TRUE(waitForRestart(folder));
        EXPECT_EQ(readText(folder / "restarted.txt"), fs::canonical(folder).string() + "\n");
    }
}

// In an installation folder that every user may write, "nobody" has left
// links at the installer's log and failure marker, pointing at a file only
// root may read. A failed install run as root writes neither through them:
// the file stays as it was, the old version stays, the program is started
// again.
TEST(RunInstall, NeverWritesThroughPlantedLinks) {
    tarvex::test::PlantedLinkRig rig;
    ASSERT_TRUE(rig.ok());
    const fs::path folder = rig.appDir().toStdString();
    writeText(folder / "a.txt", "old a");
    writeNotingProgram(folder);
    ASSERT_EQ(rig.plant(QString::fromLatin1(installer::kLogFile), rig.secretFile()), "");
    ASSERT_EQ(rig.plant(QString::fromLatin1(installer::kFailedFile), rig.secretFile()), "");
    QTemporaryDir downloads;
    const fs::path zip = fs::path(downloads.path().toStdString()) / "tarvex_update.zip";
    ASSERT_TRUE(writeZip(zip, {{"a.txt", ZipEntry::File, "new a"}, {"../outside.txt", ZipEntry::File, "x"}}));

    installer::InstallRequest request;
    request.archive = zip;
    request.folder = folder;
    request.program = "program";
    EXPECT_EQ(installer::runInstall(request), 1);
    EXPECT_TRUE(rig.secretsUntouched());
    EXPECT_TRUE(fs::is_symlink(folder / installer::kLogFile));
    EXPECT_EQ(readText(folder / "a.txt"), "old a");
    EXPECT_TRUE(waitForRestart(folder));
}

// Another user plants a link at the name of a folder the update adds, in a
// folder of the installation that others may write, and the real installer
// (run as root) is started on the update. It refuses that folder at once
// and says why in its log and its exit: nothing is written through the
// link, nothing is unpacked there, the old version stays and the program is
// started again.
struct PlantedFolderCase {
    const char* name;
    const char* planted;   // the link, below the installation folder
    const char* refused;   // the folder named in the refusal, below it
    const char* reason;
    bool folderOpen;       // the installation folder itself stays writable by all
};

TEST(RunInstall, RefusesAFolderOthersMayWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant the link as another user";
    const std::vector<PlantedFolderCase> cases = {
        {"in the installation folder", "plugins", "", "в неё могут писать все пользователи", true},
        {"in a folder of the installation", "lib/plugins", "lib", "папка принадлежит другому пользователю (uid 65534)", false},
    };
    for (const PlantedFolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        tarvex::test::PlantedLinkRig rig;
        ASSERT_TRUE(rig.ok());
        const fs::path folder = rig.appDir().toStdString();
        writeText(folder / "a.txt", "old a");
        writeNotingProgram(folder);
        ASSERT_EQ(rig.plant(QString::fromLatin1(c.planted), rig.secretFolder()), "");
        if (!c.folderOpen) fs::permissions(folder, fs::perms(0755));
        QTemporaryDir downloads;
        const fs::path zip = fs::path(downloads.path().toStdString()) / "tarvex_update.zip";
        ASSERT_TRUE(writeZip(zip, {{"a.txt", ZipEntry::File, "new a"},
                                   {std::string(c.planted) + "/module.so", ZipEntry::File, "module"}}));

        // The station that started it has ended already.
        QProcess station;
        station.start(QStringLiteral("/bin/cat"), {});
        ASSERT_TRUE(station.waitForStarted());
        const QString pid = QString::number(station.processId());
        station.closeWriteChannel();
        ASSERT_TRUE(station.waitForFinished());

        QProcess installer;
        installer.start(QStringLiteral(TARVEX_INSTALLER_PATH),
                        {pid, QString::fromStdString(zip.string()), rig.appDir(), QStringLiteral("program")});
        ASSERT_TRUE(installer.waitForFinished(120000));
        EXPECT_EQ(installer.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(installer.exitCode(), 1);

        const std::string refused = (c.refused[0] != '\0' ? folder / c.refused : folder).string();
        const std::string log = readText(folder / installer::kLogFile);
        EXPECT_NE(log.find("FAILED: not installing into " + refused + ": " + c.reason), std::string::npos) << log;
        EXPECT_TRUE(rig.secretsUntouched());
        EXPECT_TRUE(fs::is_symlink(folder / c.planted));
        EXPECT_FALSE(fs::exists(folder / installer::kUnpackFolder));
        EXPECT_FALSE(fs::exists(folder / installer::kBackupFolder));
        EXPECT_EQ(readText(folder / "a.txt"), "old a");
        EXPECT_TRUE(fs::exists(folder / installer::kFailedFile));
        EXPECT_TRUE(waitForRestart(folder));
    }
}

}  // namespace
