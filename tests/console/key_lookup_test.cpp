#include "console/key_lookup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "console/keyblob.h"
#include "tests/console/blob_writer.h"
#include "tests/console/temp_dir.h"

namespace orvix::console::testing {
namespace {

const std::string kMachine = "0123456789abcdef0123456789abcdef";
const std::string kKey = "0123456789abcdef01";

class KeyLookup : public ::testing::Test {
protected:
    static void SetUpTestSuite() { blobKey = new Bytes(testBlobKey(kMachine)); }
    static void TearDownTestSuite() { delete blobKey; }

    void SetUp() override {
        std::filesystem::create_directories(dir.file("appdata/Tarvex"));
        std::filesystem::create_directories(dir.file("prog"));
        std::filesystem::create_directories(dir.file("cwd"));
        places.programDir = dir.file("prog");
        places.blobCandidates = keyBlobCandidates(dir.file("appdata/Tarvex"), dir.file("prog"), dir.file("cwd"));
        places.machineId = kMachine;
    }

    static Bytes* blobKey;
    TempDir dir;
    KeyPlaces places;
};

Bytes* KeyLookup::blobKey = nullptr;

TEST_F(KeyLookup, DerivedBlobKeyMatchesAnIndependentDerivation) {
    EXPECT_EQ(keyBlobKey(kMachine), *blobKey);
}

TEST_F(KeyLookup, CandidatesAreAppDataThenProgramThenCurrentFolder) {
    EXPECT_EQ(places.blobCandidates,
              (std::vector<std::string>{dir.file("appdata/Tarvex/activation.keybin"),
                                        dir.file("prog/activation.keybin"),
                                        dir.file("cwd/activation.keybin")}));
    EXPECT_EQ(keyBlobCandidates("", "/p", "/c"),
              (std::vector<std::string>{"/p/activation.keybin", "/c/activation.keybin"}));
}

TEST_F(KeyLookup, FlagComesFirstTrimmed) {
    writeFile(dir.file("prog/orvssh.key"), "aaaaaaaaaaaaaaaaaa");
    places.keyFlag = "  " + kKey + " \t";
    const FoundKey found = lookupKey(places);
    EXPECT_EQ(found.key, kKey);
    EXPECT_TRUE(found.blobPath.empty());
}

TEST_F(KeyLookup, KeyFileBesideTheProgramWithItsLineEnd) {
    writeFile(dir.file("prog/orvssh.key"), kKey + "\r\n");
    writeFile(places.blobCandidates[0], testBlob("bbbbbbbbbbbbbbbbbb", *blobKey));
    EXPECT_EQ(lookupKey(places).key, kKey);
}

TEST_F(KeyLookup, KeyfileFlagNamesAnotherFile) {
    writeFile(dir.file("other.key"), kKey);
    places.keyfileFlag = dir.file("other.key");
    EXPECT_EQ(lookupKey(places).key, kKey);
}

TEST_F(KeyLookup, MissingOrBlankKeyFileFallsThroughToTheBlob) {
    places.keyfileFlag = dir.file("missing.key");
    writeFile(places.blobCandidates[1], testBlob(" " + kKey + "\n", *blobKey));
    FoundKey found = lookupKey(places);
    EXPECT_EQ(found.key, kKey);
    EXPECT_EQ(found.blobPath, places.blobCandidates[1]);

    writeFile(dir.file("blank.key"), "  \n");
    places.keyfileFlag = dir.file("blank.key");
    EXPECT_EQ(lookupKey(places).key, kKey);
}

TEST_F(KeyLookup, FirstBlobThatOpensWins) {
    // The application-data blob is from another machine, the program's is
    // damaged, the current folder's opens.
    writeFile(places.blobCandidates[0], testBlob("cccccccccccccccccc", testBlobKey("another machine")));
    Bytes damaged = testBlob("dddddddddddddddddd", *blobKey);
    damaged.back() ^= 1;
    writeFile(places.blobCandidates[1], damaged);
    writeFile(places.blobCandidates[2], testBlob(kKey, *blobKey));
    const FoundKey found = lookupKey(places);
    EXPECT_EQ(found.key, kKey);
    EXPECT_EQ(found.blobPath, places.blobCandidates[2]);
}

TEST_F(KeyLookup, NoSourceGivesNoKey) {
    EXPECT_TRUE(lookupKey(places).key.empty());
}

struct BlobCase {
    const char* name;
    Bytes blob;
    std::string expected;
};

TEST_F(KeyLookup, BlobReaderAcceptsOnlyWellFormedBlobs) {
    const Bytes good = testBlob(kKey, *blobKey);
    Bytes badMagic = good;
    badMagic[3] = '2';
    Bytes badVersion = good;
    badVersion[4] = 2;
    const std::vector<BlobCase> cases = {
        {"good", good, kKey},
        {"empty secret (33 bytes)", testBlob("", *blobKey), ""},
        {"32 bytes", Bytes(good.begin(), good.begin() + 32), ""},
        {"truncated", Bytes(good.begin(), good.end() - 1), ""},
        {"magic", badMagic, ""},
        {"version", badVersion, ""},
        {"nothing", {}, ""},
    };
    for (const BlobCase& c : cases) EXPECT_EQ(openKeyBlob(c.blob, *blobKey), c.expected) << c.name;
}

}  // namespace
}  // namespace orvix::console::testing
