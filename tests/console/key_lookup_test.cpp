/*
 * Checks where the console finds its network key and which sources it refuses. Each test lays out
 * files in a fresh temporary directory, points a KeyPlaces at them and compares the key, blob path
 * and warnings that lookupKey returns. The order under test is the key flag, then a key file, then
 * the blob candidates in turn, with a source that yields nothing passing control to the next.
 * Later tests change owners, modes and links to show when a file is passed over, and feed
 * malformed blobs straight to openKeyBlob.
 */
#include "console/key_lookup.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "console/keyblob.h"
#include "tests/console/blob_writer.h"
#include "tests/console/temp_dir.h"

namespace orvix::console::testing {
namespace {

const std::string kMachine = "0123456789abcdef0123456789abcdef";
const std::string kKey = "0123456789abcdef01";

// The blob key is derived once for the suite and shared, as it depends only on the machine id;
// directories and places are new for each test. The folders start empty, so a test finds only the
// sources it writes itself.
class KeyLookup : public ::testing::Test {
protected:
    static void SetUpTestSuite() { blobKey = new Bytes(testBlobKey(kMachine)); }
    static void TearDownTestSuite() { delete blobKey; }

    void SetUp() override {
        std::filesystem::create_directories(dir.file("appdata/Tarvex"));
        std::filesystem::create_directories(dir.file("prog"));
        std::filesystem::create_directories(dir.file("cwd"));
        places.programDir = dir.file("prog");
        // The tests rely on this order by index: 0 is application data, 1 the program's folder, 2
        // the current folder.
        places.blobCandidates = keyBlobCandidates(dir.file("appdata/Tarvex"), dir.file("prog"), dir.file("cwd"));
        places.machineId = kMachine;
    }

    static Bytes* blobKey;
    TempDir dir;
    KeyPlaces places;
};

Bytes* KeyLookup::blobKey = nullptr;

// The expected key comes from the tests' own blob writer, so an error in keyBlobKey can't hide by
// being used on both sides.
TEST_F(KeyLookup, DerivedBlobKeyMatchesAnIndependentDerivation) {
    EXPECT_EQ(keyBlobKey(kMachine), *blobKey);
}

// The flag beside each path is false for application data and true for the two folders whose files
// must pass the ownership checks. An empty application data path drops its candidate instead of
// producing a path from the root.
TEST_F(KeyLookup, CandidatesAreAppDataThenProgramThenCurrentFolder) {
    EXPECT_EQ(places.blobCandidates,
              (std::vector<BlobPlace>{{dir.file("appdata/Tarvex/activation.keybin"), false},
                                      {dir.file("prog/activation.keybin"), true},
                                      {dir.file("cwd/activation.keybin"), true}}));
    EXPECT_EQ(keyBlobCandidates("", "/p", "/c"),
              (std::vector<BlobPlace>{{"/p/activation.keybin", true}, {"/c/activation.keybin", true}}));
}

TEST_F(KeyLookup, FlagComesFirstTrimmed) {
    // A different valid-looking key lies in the key file, so the test fails if the file is
    // preferred to the flag.
    writeFile(dir.file("prog/orvssh.key"), "aaaaaaaaaaaaaaaaaa");
    places.keyFlag = "  " + kKey + " \t";
    const FoundKey found = lookupKey(places);
    EXPECT_EQ(found.key, kKey);
    // blobPath is set only when the key came from a blob.
    EXPECT_TRUE(found.blobPath.empty());
}

TEST_F(KeyLookup, KeyFileBesideTheProgramWithItsLineEnd) {
    writeFile(dir.file("prog/orvssh.key"), kKey + "\r\n");
    // A blob that opens, but holds another key, shows that the key file is asked first.
    writeFile(places.blobCandidates[0].path, testBlob("bbbbbbbbbbbbbbbbbb", *blobKey));
    EXPECT_EQ(lookupKey(places).key, kKey);
}

TEST_F(KeyLookup, KeyfileFlagNamesAnotherFile) {
    writeFile(dir.file("other.key"), kKey);
    places.keyfileFlag = dir.file("other.key");
    EXPECT_EQ(lookupKey(places).key, kKey);
}

// Naming a key file that is missing or blank is not final: the search goes on to the blobs. The
// secret inside the blob is trimmed too, as its leading space and line end show.
TEST_F(KeyLookup, MissingOrBlankKeyFileFallsThroughToTheBlob) {
    places.keyfileFlag = dir.file("missing.key");
    writeFile(places.blobCandidates[1].path, testBlob(" " + kKey + "\n", *blobKey));
    FoundKey found = lookupKey(places);
    EXPECT_EQ(found.key, kKey);
    EXPECT_EQ(found.blobPath, places.blobCandidates[1].path);

    writeFile(dir.file("blank.key"), "  \n");
    places.keyfileFlag = dir.file("blank.key");
    EXPECT_EQ(lookupKey(places).key, kKey);
}

TEST_F(KeyLookup, FirstBlobThatOpensWins) {
    // The application-data blob is from another machine, the program's is
    // damaged, the current folder's opens.
    writeFile(places.blobCandidates[0].path, testBlob("cccccccccccccccccc", testBlobKey("another machine")));
    Bytes damaged = testBlob("dddddddddddddddddd", *blobKey);
    // The authentication tag ends the blob, so one flipped bit in the last byte leaves the layout
    // intact and makes only the opening fail.
    damaged.back() ^= 1;
    writeFile(places.blobCandidates[1].path, damaged);
    writeFile(places.blobCandidates[2].path, testBlob(kKey, *blobKey));
    const FoundKey found = lookupKey(places);
    EXPECT_EQ(found.key, kKey);
    EXPECT_EQ(found.blobPath, places.blobCandidates[2].path);
}

// Key material in the program's or the current folder chooses the network
// only when it is the user's own and no one else could have put it there
// or changed it; what is passed over is named for the log.
struct ForeignBlobCase {
    const char* name;
    // Applied after the file is written as 0600 in a 0700 folder, so each case departs from a
    // private state by one change.
    std::function<void(const std::string& file, const std::string& folder)> change;
    bool taken;
};

// One folder where a key file is looked for, in a folder made for the case.
struct KeyFilePlace {
    const char* name;
    const char* file;  // its name there
    bool blob;         // a key blob, else the key as text
    // Redirects a single source to the case's folder. The other sources stay on empty fixture
    // folders, so a refused file can't be hidden by a key found elsewhere.
    std::function<void(KeyPlaces&, const std::string& folder)> point;
};

TEST_F(KeyLookup, KeyFilesBesideTheProgramOrInTheCurrentFolderAreTakenOnlyWhenTheUsersOwn) {
    // The cases that give a file or folder to user 65534 need the right to change owners, which on
    // Linux normally means root. An ASSERT in these lambdas leaves only the lambda; the loop goes
    // on with the failure recorded.
    const std::vector<ForeignBlobCase> cases = {
        {"private", [](const std::string&, const std::string&) {}, true},
        {"file writable by the group", [](const std::string& f, const std::string&) { ::chmod(f.c_str(), 0620); },
         false},
        {"file writable by anyone", [](const std::string& f, const std::string&) { ::chmod(f.c_str(), 0606); },
         false},
        {"file of another user",
         [](const std::string& f, const std::string&) { ASSERT_EQ(::lchown(f.c_str(), 65534, 65534), 0); }, false},
        {"folder writable by anyone, sticky as /tmp",
         [](const std::string&, const std::string& d) { ::chmod(d.c_str(), 01777); }, false},
        {"folder writable by the group", [](const std::string&, const std::string& d) { ::chmod(d.c_str(), 0770); },
         false},
        {"folder of another user",
         [](const std::string&, const std::string& d) { ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0); }, false},
        {"link to a private file",
         [](const std::string& f, const std::string&) {
             // The target keeps its owner and its 0600 mode, so the refusal can only come from the
             // link itself.
             std::filesystem::rename(f, f + ".real");
             std::filesystem::create_symlink(f + ".real", f);
         },
         false},
    };
    const std::vector<KeyFilePlace> placesToTry = {
        {"the current folder's blob", "activation.keybin", true,
         [this](KeyPlaces& p, const std::string& d) { p.blobCandidates = keyBlobCandidates("", dir.file("prog"), d); }},
        {"the program folder's blob", "activation.keybin", true,
         [this](KeyPlaces& p, const std::string& d) { p.blobCandidates = keyBlobCandidates("", d, dir.file("cwd")); }},
        {"orvssh.key beside the program", "orvssh.key", false,
         [](KeyPlaces& p, const std::string& d) { p.programDir = d; }},
    };
    for (const KeyFilePlace& place : placesToTry) {
        for (const ForeignBlobCase& c : cases) {
            SCOPED_TRACE(std::string(place.name) + ", " + c.name);
            // A new folder for each pair keeps one case's modes and owners from reaching the next;
            // the copy of places does the same for the paths.
            TempDir folder;
            ::chmod(folder.path().c_str(), 0700);
            KeyPlaces p = places;
            place.point(p, folder.path());
            const std::string file = folder.file(place.file);
            if (place.blob)
                writeFile(file, testBlob(kKey, *blobKey));
            else
                writeFile(file, kKey + "\n");
            ::chmod(file.c_str(), 0600);
            c.change(file, folder.path());
            const FoundKey found = lookupKey(p);
            // A refused file gives an empty key, not an error, and blobPath stays empty for a key
            // read as text even when it is taken.
            EXPECT_EQ(found.key, c.taken ? kKey : "");
            EXPECT_EQ(found.blobPath, c.taken && place.blob ? file : "");
            if (c.taken) {
                EXPECT_TRUE(found.warnings.empty());
            } else {
                ASSERT_EQ(found.warnings.size(), 1u);
                // rfind with position 0 tests for a prefix. The reason after the dash differs from
                // case to case, so only the part naming the file is compared.
                EXPECT_EQ(found.warnings[0].rfind("файл ключа не прочитан: " + file + " — ", 0), 0u)
                    << found.warnings[0];
            }
            ::chmod(folder.path().c_str(), 0700);  // for the folder's removal
        }
    }
}

// A file the user names with -keyfile is the user's choice: read even when
// it is not the user's own, and the log says so.
TEST_F(KeyLookup, KeyfileFlagIsReadWithAWarningWhenNotTheUsersOwn) {
    // Mode 01777 lets anyone write to the folder, the same state that makes a file beside the
    // program be refused; here it costs only a warning.
    TempDir folder;
    ::chmod(folder.path().c_str(), 01777);
    places.keyfileFlag = folder.file("shared.key");
    writeFile(places.keyfileFlag, kKey);
    const FoundKey found = lookupKey(places);
    EXPECT_EQ(found.key, kKey);
    // The whole list is compared, so a second warning would fail the test as well. The text names
    // both the file and the folder that is at fault.
    EXPECT_EQ(found.warnings,
              std::vector<std::string>{"файл ключа из -keyfile не защищён, но прочитан: " + places.keyfileFlag +
                                       " — папка " + folder.path() + ": в неё могут писать все пользователи"});
    ::chmod(folder.path().c_str(), 0700);
}

TEST_F(KeyLookup, NoSourceGivesNoKey) {
    EXPECT_TRUE(lookupKey(places).key.empty());
}

struct BlobCase {
    const char* name;
    Bytes blob;
    // Empty for a blob that must be refused, but also for a sound blob with an empty secret: the
    // reader's result doesn't tell the two apart.
    std::string expected;
};

TEST_F(KeyLookup, BlobReaderAcceptsOnlyWellFormedBlobs) {
    // The layout is four bytes of magic, one of version, a 12-byte nonce, then the sealed secret
    // with its 16-byte tag. Without a secret that makes 4 + 1 + 12 + 16 = 33 bytes, so 32 is the
    // longest length that must fail for size alone.
    const Bytes good = testBlob(kKey, *blobKey);
    Bytes badMagic = good;
    // Turns the magic OVK1 into OVK2; the next change sets the version byte at offset 4, right
    // after it. Everything else stays as in the good blob.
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
