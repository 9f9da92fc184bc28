/*
 * Checks the file helpers that the state files rest on: reading, writing, atomic replacement,
 * directory creation and path joining. Each test that touches the disk works in its own TempDir.
 * Two contracts matter most to callers: absence is distinct from failure, so an unreadable file is
 * not taken for a missing one, and files and directories are created for their owner only.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "overlay/client/file_io.h"
#include "tests/common/unprivileged.h"
#include "tests/overlay/client/temp_dir.h"

namespace orvix {
namespace {

using testing::modeOf;
using testing::TempDir;

// The buffer is filled beforehand, so a read that cleared or resized it would show. readFile gives
// only false here, while readFileStatus names the reason.
TEST(ReadFile, MissingFileLeavesContentAlone) {
    TempDir dir;
    Bytes content{1, 2, 3};
    EXPECT_FALSE(readFile(dir.file("absent"), content));
    EXPECT_EQ(content, (Bytes{1, 2, 3}));
    EXPECT_EQ(readFileStatus(dir.file("absent"), content), ReadStatus::Missing);
}

TEST(ReadFile, EmptyAndLargeFiles) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("empty"), {}));
    // The leftover byte proves that reading an empty file succeeds and clears the buffer, unlike
    // reading a missing one.
    Bytes content{9};
    EXPECT_TRUE(readFile(dir.file("empty"), content));
    EXPECT_TRUE(content.empty());

    // 12305 bytes is not a multiple of 4096, so a reader working in such blocks has to handle a
    // short last one. Each byte is i * 7 modulo 256, which makes shifted bytes visible.
    Bytes big(3 * 4096 + 17);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(writeFile(dir.file("big"), big));
    EXPECT_TRUE(readFile(dir.file("big"), content));
    EXPECT_EQ(content, big);
}

// Root reads any file, so the read runs as an unprivileged user.
TEST(ReadFile, UnreadableFileIsAFailureNotAbsence) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("locked"), {1}));
    ASSERT_EQ(::chmod(dir.file("locked").c_str(), 0), 0);
    const std::string failure = testing::runUnprivileged({dir.path(), dir.file("locked")}, [&] {
        Bytes content;
        std::string error;
        if (readFileStatus(dir.file("locked"), content, &error) != ReadStatus::Failed)
            return std::string("not reported as a failure");
        if (error.find("Permission denied") == std::string::npos) return "error text: " + error;
        return std::string();
    });
    EXPECT_EQ(failure, "");
}

TEST(ReadFile, DirectoryAndSymlinkAreFailures) {
    TempDir dir;
    Bytes content;
    std::string error;
    EXPECT_EQ(readFileStatus(dir.path(), content, &error), ReadStatus::Failed);
    EXPECT_FALSE(error.empty());

    ASSERT_TRUE(writeFile(dir.file("real"), {1, 2}));
    // The link's target is a readable file, so the failure comes from the link itself and not from
    // what it points to.
    ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
    EXPECT_EQ(readFileStatus(dir.file("link"), content, &error), ReadStatus::Failed);
    EXPECT_NE(error.find("link"), std::string::npos) << error;
}

TEST(WriteFile, TruncatesAndWritesPrivateMode) {
    TempDir dir;
    const std::string path = dir.file("state");
    // 100 bytes first, then two: without truncation 98 old bytes would remain at the end.
    ASSERT_TRUE(writeFile(path, Bytes(100, 'x')));
    // Widening the mode first means writeFile has to set 0600 on a file that already exists, not
    // just on one it creates.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(writeFile(path, Bytes{'a', 'b'}));
    Bytes content;
    ASSERT_TRUE(readFile(path, content));
    EXPECT_EQ(content, (Bytes{'a', 'b'}));
    EXPECT_EQ(modeOf(path), 0600u);
}

TEST(WriteFile, RefusesToFollowALink) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("victim"), {1}));
    // A write that followed the link would overwrite victim, so the open itself has to fail and
    // the target must keep its single byte.
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("state.tmp").c_str()), 0);
    std::string error;
    EXPECT_FALSE(writeFile(dir.file("state.tmp"), {2, 2}, &error));
    EXPECT_NE(error.find("open"), std::string::npos) << error;
    Bytes content;
    ASSERT_TRUE(readFile(dir.file("victim"), content));
    EXPECT_EQ(content, Bytes{1});
}

TEST(ReplaceFile, AtomicReplacementLeavesNoTemporary) {
    TempDir dir;
    const std::string path = dir.file("orvix.conf");
    ASSERT_TRUE(writeFile(path, {'o', 'l', 'd'}));
    EXPECT_EQ(replaceFile(path, {'n', 'e', 'w'}), ReplaceResult::Ok);
    Bytes content;
    ASSERT_TRUE(readFile(path, content));
    EXPECT_EQ(content, (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(::access((path + ".tmp").c_str(), F_OK), -1);
    EXPECT_EQ(modeOf(path), 0600u);
}

TEST(ReplaceFile, FailedInstallKeepsTheTargetAndRemovesTheTemporary) {
    TempDir dir;
    // A non-empty directory cannot be renamed over.
    const std::string target = dir.file("busy");
    // The temporary can be written next to the directory, so the failure comes only at the rename.
    // That is why InstallFailed is expected, and why there is a temporary to remove.
    ASSERT_TRUE(ensureDir(target));
    ASSERT_TRUE(writeFile(joinPath(target, "inside"), {1}));
    std::string error;
    EXPECT_EQ(replaceFile(target, {1, 2}, &error), ReplaceResult::InstallFailed);
    EXPECT_NE(error.find("rename"), std::string::npos) << error;
    EXPECT_EQ(::access((target + ".tmp").c_str(), F_OK), -1);
    Bytes inside;
    EXPECT_TRUE(readFile(joinPath(target, "inside"), inside));
}

TEST(EnsureDir, CreatesEveryLevelPrivate) {
    TempDir dir;
    // None of the three levels exists, and those in between must be as private as the last.
    const std::string deep = dir.file("a/b/Tarvex");
    std::string error;
    ASSERT_TRUE(ensureDir(deep, &error)) << error;
    EXPECT_EQ(modeOf(dir.file("a")), 0700u);
    EXPECT_EQ(modeOf(deep), 0700u);
    EXPECT_TRUE(ensureDir(deep + "/"));  // existing, trailing separator
    // An empty path counts as success with nothing to create, in line with joinPath returning the
    // bare name for an empty directory.
    EXPECT_TRUE(ensureDir(""));
}

TEST(EnsureDir, ReportsAFileInTheWay) {
    TempDir dir;
    // mkdir cannot create sub below a regular file, and the error has to name the call that
    // failed.
    ASSERT_TRUE(writeFile(dir.file("plain"), {1}));
    std::string error;
    EXPECT_FALSE(ensureDir(dir.file("plain/sub"), &error));
    EXPECT_NE(error.find("mkdir"), std::string::npos) << error;
}

TEST(JoinPath, AddsOneSeparator) {
    EXPECT_EQ(joinPath("", "device.id"), "device.id");
    EXPECT_EQ(joinPath("/s", "device.id"), "/s/device.id");
    EXPECT_EQ(joinPath("/s/", "device.id"), "/s/device.id");
    // A trailing backslash counts as a separator too, so no slash is added after it.
    EXPECT_EQ(joinPath("C:\\state\\", "device.id"), "C:\\state\\device.id");
}

}  // namespace
}  // namespace orvix
