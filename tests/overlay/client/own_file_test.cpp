// Whether a file or a folder is the running user's alone, with the reason
// the operator reads for each way it is not.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "overlay/client/file_io.h"
#include "overlay/client/own_file.h"
#include "tests/common/unprivileged.h"
#include "tests/overlay/client/temp_dir.h"

namespace orvix {
namespace {

using testing::TempDir;

// One way to arrange the folder and file, with the verdict and the exact reason expected for it.
struct OwnFileCase {
    const char* name;
    bool needsRoot;  // another user's entry is made with chown
    // Changes the private folder d and its private file d/key; gives the
    // path to check.
    std::function<std::string(const TempDir& d)> make;
    OwnFile expected;
    std::string reason;  // with "<dir>" for the folder's path
};

// Each row starts from a fresh folder holding one file and changes one thing, so the reason can
// only come from that change. The rows show that others may read the file but not write to it, and
// that the folder is judged as well as the file.
TEST(OwnFile, OnlyAPlainFileOfTheUsersOwnInAFolderOfTheUsersOwn) {
    const auto chmodKey = [](mode_t mode) {
        // The mode is captured by value because the inner lambda outlives the call that makes it.
        return [mode](const TempDir& d) {
            ::chmod(d.file("key").c_str(), mode);
            return d.file("key");
        };
    };
    const auto chmodDir = [](mode_t mode) {
        return [mode](const TempDir& d) {
            ::chmod(d.path().c_str(), mode);
            return d.file("key");
        };
    };
    // Only write permission counts: 0644 passes, while 0620 has the group's write bit and 0602
    // everyone's. The sticky bit in 01777 does not excuse a folder open to all.
    const std::vector<OwnFileCase> cases = {
        {"private", false, chmodKey(0600), OwnFile::Own, ""},
        {"readable by all", false, chmodKey(0644), OwnFile::Own, ""},
        {"missing", false, [](const TempDir& d) { return d.file("absent"); }, OwnFile::Missing, ""},
        {"file writable by the group", false, chmodKey(0620), OwnFile::Foreign, "в него может писать группа"},
        {"file writable by all", false, chmodKey(0602), OwnFile::Foreign, "в него могут писать все пользователи"},
        {"folder writable by all, sticky", false, chmodDir(01777), OwnFile::Foreign,
         "папка <dir>: в неё могут писать все пользователи"},
        {"folder writable by the group", false, chmodDir(0770), OwnFile::Foreign,
         "папка <dir>: в неё может писать группа"},
        {"a link to the user's own file", false,
         [](const TempDir& d) {
             ::symlink(d.file("key").c_str(), d.file("link").c_str());
             // The target is the user's own file, so the refusal is about the link itself.
             return d.file("link");
         },
         OwnFile::Foreign, "на месте файла стоит символическая ссылка"},
        {"a folder", false,
         [](const TempDir& d) {
             ::mkdir(d.file("sub").c_str(), 0700);
             return d.file("sub");
         },
         OwnFile::Foreign, "не обычный файл"},
        {"a pipe", false,
         [](const TempDir& d) {
             ::mkfifo(d.file("pipe").c_str(), 0600);
             return d.file("pipe");
         },
         OwnFile::Foreign, "не обычный файл"},
        {"file of another user", true,
         [](const TempDir& d) {
             EXPECT_EQ(::chown(d.file("key").c_str(), 65534, 65534), 0);
             return d.file("key");
         },
         OwnFile::Foreign, "файл принадлежит другому пользователю (uid 65534)"},
        {"folder of another user", true,
         [](const TempDir& d) {
             // The key inside keeps its owner, so the folder alone makes this row foreign.
             EXPECT_EQ(::chown(d.path().c_str(), 65534, 65534), 0);
             return d.file("key");
         },
         OwnFile::Foreign, "папка <dir>: папка принадлежит другому пользователю (uid 65534)"},
    };
    for (const OwnFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a file away takes root. Without it only these rows are passed over, and the rest
        // of the table still runs.
        if (c.needsRoot && ::geteuid() != 0) continue;
        TempDir d;
        ASSERT_TRUE(writeFile(d.file("key"), {1, 2, 3}));
        const std::string path = c.make(d);
        std::string reason;
        // The reason is compared for good outcomes too: it must stay empty for Own and Missing.
        EXPECT_EQ(checkOwnFile(path, &reason), c.expected);
        std::string expected = c.reason;
        // The folder's path differs in each round, so it is filled in here; 5 is the length of
        // "<dir>".
        if (const auto at = expected.find("<dir>"); at != std::string::npos) expected.replace(at, 5, d.path());
        EXPECT_EQ(reason, expected);
    }
}

// What another user leaves in a folder every user may add files to is
// never the user's own, and neither is a folder they made there.
TEST(OwnFile, WhatAnotherUserPlantedIsForeign) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant as another user";
    TempDir d;
    // Open to all with the sticky bit, as /tmp usually is, so the other user can add entries.
    ASSERT_EQ(::chmod(d.path().c_str(), 01777), 0);
    const std::string file = d.file("planted.key");
    const std::string folder = d.file("planted");
    // The lambda does its work as the unprivileged user and reports by text: an empty string means
    // that both entries were made.
    const std::string failed = testing::runUnprivileged({}, [&] {
        // O_EXCL refuses an existing file, so success means this user created it and owns it.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) return std::string("open: ") + std::strerror(errno);
        ::close(fd);
        if (::mkdir(folder.c_str(), 0700) != 0) return std::string("mkdir: ") + std::strerror(errno);
        return std::string();
    });
    ASSERT_EQ(failed, "");
    std::string reason;
    EXPECT_EQ(checkOwnFile(file, &reason), OwnFile::Foreign);
    // Both the file's owner and its folder are wrong here, and the folder is the one reported.
    EXPECT_EQ(reason, "папка " + d.path() + ": в неё могут писать все пользователи");
    // Only the folder asked about is judged: its parent is open to all, yet the reason given is
    // the owner.
    EXPECT_EQ(foreignFolderReason(folder), "папка принадлежит другому пользователю (uid 65534)");
    EXPECT_EQ(foreignFolderReason(d.path()), "в неё могут писать все пользователи");
}

// The same link is checked both ways: followed by default, it leads to a folder of the user's own
// and gives an empty reason; with Refuse, the link itself is the reason.
TEST(OwnFile, FolderLinksAreFollowedOrRefusedAsAsked) {
    TempDir d;
    ASSERT_TRUE(ensureDir(d.file("real")));
    ASSERT_EQ(::symlink(d.file("real").c_str(), d.file("link").c_str()), 0);
    EXPECT_EQ(foreignFolderReason(d.file("link")), "");
    EXPECT_EQ(foreignFolderReason(d.file("link"), FolderLink::Refuse), "на месте папки стоит символическая ссылка");
    // Refuse turns away links only; a real folder still passes.
    EXPECT_EQ(foreignFolderReason(d.file("real"), FolderLink::Refuse), "");
    ASSERT_TRUE(writeFile(d.file("plain"), {1}));
    EXPECT_EQ(foreignFolderReason(d.file("plain")), "не папка");
    // A path that does not exist is reported in the system's own words for the error.
    EXPECT_EQ(foreignFolderReason(d.file("absent")), std::strerror(ENOENT));
}

}  // namespace
}  // namespace orvix
