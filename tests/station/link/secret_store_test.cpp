// The network key's storage: the blob file as the format lays it down
// (checked against a fixed blob for a fixed machine id and opened here with
// OpenSSL directly, so that a fault made alike in writer and reader shows),
// the console proxy reading what the station wrote and the other way round,
// the migrations from the plain setting and the program folder's blob, and
// the failures that must leave the stored key as it was.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "console/keyblob.h"
#include "console/machine_id.h"
#include "overlay/client/config.h"
#include "overlay/client/machine_sources.h"
#include "overlay/protocol/secretkey.h"
#include "station/base/app_dir.h"
#include "station/board/keyblob.h"
#include "station/link/orvix_link.h"
#include "station/link/secret_store.h"
#include "tests/console/blob_writer.h"

namespace tarvex::test {
namespace {

using orvix::Bytes;
using orvix::console::testing::testBlob;
using orvix::console::testing::testBlobKey;

constexpr const char* kMachine = "0123456789abcdef0123456789abcdef";

// Takes two digits per byte, so "4f56" gives 0x4f, 0x56. An odd last digit is ignored, and
// std::stoi throws on text that does not start as hex.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A path that cannot be opened reads as empty, so a missing file and an empty one look alike to
// the comparisons below.
Bytes readBytes(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray all = f.readAll();
    return Bytes(all.begin(), all.end());
}

// ASSERT_TRUE needs a void function and returns from this helper only; the calling test goes on
// after a failed open.
void writeBytes(const QString& path, const Bytes& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
}

// Opens a blob the way the format describes it, with nothing of ours.
std::string openIndependently(const Bytes& blob, const Bytes& key) {
    // The frame is 4 bytes of magic, 1 of version, 12 of nonce, the ciphertext and a 16 byte tag:
    // 33 bytes besides the secret. The fixed blob below has 51 bytes, so n = 18, the length of its
    // secret.
    if (blob.size() < 33 || std::string(blob.begin(), blob.begin() + 4) != "OVK1" || blob[4] != 1) return "<bad frame>";
    const std::size_t n = blob.size() - 33;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string plain(n, '\0');
    int len = 0;
    int fin = 0;
    // The nonce starts at 5 and the ciphertext at 17; 12 bytes is GCM's default nonce length, so
    // none is set. DecryptUpdate gives out text before it is authenticated. The tag has to be set
    // before DecryptFinal_ex, which fails on a mismatch, and only then may the text be believed.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), blob.data() + 5) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, blob.data() + 17,
                                static_cast<int>(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(blob.data() + 17 + n)) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? plain : "<does not open>";
}

// An encoding failure is recorded as a test failure here, but the text is returned all the same,
// so callers need no check of their own.
std::string validKey(const char* address, const char* password) {
    orvix::SecretKey key{address, password};
    std::string text;
    std::string error;
    EXPECT_TRUE(orvix::encodeSecretKey(key, text, error)) << error;
    return text;
}

mode_t modeOf(const QString& path) {
    // Zeroed first, so that a path stat cannot find gives mode 0 and fails the comparison instead
    // of yielding leftover memory.
    struct stat st {};
    ::stat(path.toUtf8().constData(), &st);
    return st.st_mode & 07777;
}

// Every place the storage looks at is moved into two temporary folders: the machine id, the state
// directory, the program folder and the settings. A test added here must not use the real ones.
class KeyStorage : public ::testing::Test {
protected:
    // Derived once for the suite and shared by its tests, which therefore must only read it.
    static void SetUpTestSuite() { machineKey = new Bytes(testBlobKey(kMachine)); }
    static void TearDownTestSuite() { delete machineKey; }

    void SetUp() override {
        ASSERT_TRUE(home.isValid() && appDir.isValid());
        QFile id(home.path() + "/machine-id");
        ASSERT_TRUE(id.open(QIODevice::WriteOnly));
        // The newline is deliberate: the tests expect the id without it, so it has to be trimmed
        // before the key is derived.
        id.write(QByteArray(kMachine) + "\n");
        id.close();
        orvix::MachineSources sources;
        // This path does not exist, which leaves the file written above as the source of the id,
        // whatever hardware the test runs on.
        sources.dmiTable = (home.path() + "/no-dmi").toStdString();
        sources.machineIdFiles = {(home.path() + "/machine-id").toStdString()};
        sources.hostName = "station-host";
        orvix::setMachineSourcesForTests(sources);
        setenv("XDG_DATA_HOME", home.path().toUtf8().constData(), 1);
        setApplicationDir(appDir.path());
        // Affects only QSettings objects created afterwards, so it has to come before a test opens
        // the settings.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path() + "/config");
        // Only the path is set; the folder is not made. saveKey creates it, while a test that
        // writes the blob directly must call mkpath first.
        state = home.path() + "/Tarvex";
        blob = state + "/activation.keybin";
    }
    // Both overrides are process-wide and would otherwise point later tests at folders that are
    // already deleted.
    void TearDown() override {
        setApplicationDir(QString());
        orvix::setMachineSourcesForTests({});
    }

    std::string stored() const { return openIndependently(readBytes(blob), *machineKey); }

    static Bytes* machineKey;
    QTemporaryDir home;
    QTemporaryDir appDir;
    QString state;
    QString blob;
    // Declared before qkey, which is built from it: members are initialized in the order of
    // declaration.
    const std::string key = validKey("10.1.2.3", "0a1b2c3d");
    const QString qkey = QString::fromStdString(key);
};

Bytes* KeyStorage::machineKey = nullptr;

// A blob for a fixed machine id and nonce, worked out once with Python's
// hashlib, hmac and cryptography from the format: writer and reader must
// both agree with it.
TEST_F(KeyStorage, FixedBlobOfAFixedMachine) {
    const Bytes expectedKey = fromHex("a16011dc2fc424445d087a8cbe6ed3e3bb3d651f8d4db6406f3cc2fc2bbb0f05");
    const Bytes expectedBlob = fromHex(
        "4f564b3101000102030405060708090a0b517de822b51a2c01962d1a83008d1fb393a3c119ffc9ef5f07b72c0a2ac9f0af1473");
    EXPECT_EQ(orvix::keyBlobKey(kMachine), expectedKey);
    // The suite's shared key comes from the tests' own derivation. Pinning it to the same constant
    // keeps the other tests from merely agreeing with themselves.
    EXPECT_EQ(*machineKey, expectedKey);
    // Passing the nonce in makes sealing repeatable; these twelve bytes can be seen in the
    // expected blob right after the version byte.
    const Bytes nonce = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    EXPECT_EQ(orvix::sealKeyBlob("0a1b2c3d4e5f607182", expectedKey, nonce), expectedBlob);
    EXPECT_EQ(orvix::openKeyBlob(expectedBlob, expectedKey), "0a1b2c3d4e5f607182");
    EXPECT_EQ(openIndependently(expectedBlob, expectedKey), "0a1b2c3d4e5f607182");
    // Both programs take the same machine id.
    EXPECT_EQ(orvix::keyBlobMachineId(), kMachine);
    // The id is the input of the key derivation, so a difference here would leave each program
    // unable to open the other's blob.
    EXPECT_EQ(orvix::console::consoleMachineId(), kMachine);
}

TEST_F(KeyStorage, SavedBlobIsPrivateWholeAndOpensWithTheFormatAlone) {
    QString error;
    ASSERT_TRUE(OrvixLink::saveKey(qkey, &error)) << error.toStdString();
    const Bytes first = readBytes(blob);
    // GCM ciphertext is as long as its plaintext, so the file grows by the fixed frame only.
    EXPECT_EQ(first.size(), 33 + key.size());
    EXPECT_EQ(stored(), key);
    EXPECT_EQ(modeOf(blob), 0600u);
    EXPECT_EQ(modeOf(state), 0700u);
    // The blob is written under this name first; a leftover would be a second sealed copy of the
    // key.
    EXPECT_FALSE(QFile::exists(blob + ".tmp"));
    EXPECT_EQ(OrvixLink::loadKey(), qkey);

    // A fresh nonce for every write.
    ASSERT_TRUE(OrvixLink::saveKey(qkey));
    const Bytes second = readBytes(blob);
    EXPECT_NE(first, second);
    // Compares the nonce bytes alone, since the blobs could differ elsewhere. Under one key, GCM
    // loses its protection when a nonce is used twice.
    EXPECT_NE(Bytes(first.begin() + 5, first.begin() + 17), Bytes(second.begin() + 5, second.begin() + 17));
    EXPECT_EQ(stored(), key);

    // Validity is the caller's check: anything is stored.
    ASSERT_TRUE(OrvixLink::saveKey(QStringLiteral("not a key")));
    EXPECT_EQ(OrvixLink::loadKey(), QStringLiteral("not a key"));
}

TEST_F(KeyStorage, EachProgramReadsTheOthersBlob) {
    ASSERT_TRUE(OrvixLink::saveKey(qkey));
    const auto candidates = orvix::console::keyBlobCandidates(orvix::Config::defaultDir(),
                                                              appDir.path().toStdString(), home.path().toStdString());
    std::string found;
    EXPECT_EQ(orvix::console::findKeyBlob(candidates, orvix::console::consoleMachineId(), found), key);
    // The console searches several folders; the path shows that the key came from the station's
    // state folder and not from another candidate.
    EXPECT_EQ(found, blob.toStdString());

    // A blob sealed by the tests' own OpenSSL writer, as the format says.
    const std::string other = validKey("10.9.8.7", "ffee0011");
    writeBytes(blob, testBlob(other, *machineKey));
    EXPECT_EQ(OrvixLink::loadKey(), QString::fromStdString(other));
    // The name given to the store is the blob's file name without its extension, so both calls
    // read the same file.
    EXPECT_EQ(secretstore::load("activation"), QString::fromStdString(other));
}

TEST_F(KeyStorage, BlobsThatDoNotOpenLoadAsNothing) {
    const Bytes good = testBlob(key, *machineKey);
    Bytes damaged = good;
    // The last byte belongs to the tag, so the ciphertext is intact and only authentication can
    // refuse the blob.
    damaged.back() ^= 1;
    Bytes magic = good;
    magic[3] = '2';
    Bytes version = good;
    version[4] = 2;
    // The two short cases stand on either side of the smallest frame: 32 bytes cannot hold it,
    // while 33 bytes hold a properly sealed empty secret, which still loads as no key.
    const struct {
        const char* name;
        std::optional<Bytes> content;
    } cases[] = {
        {"no blob", std::nullopt},
        {"another machine", testBlob(key, testBlobKey("another machine"))},
        {"damaged tag", damaged},
        {"cut to 32 bytes", Bytes(good.begin(), good.begin() + 32)},
        {"wrong magic", magic},
        {"wrong version", version},
        {"empty secret, 33 bytes", testBlob("", *machineKey)},
    };
    ASSERT_TRUE(QDir().mkpath(state));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's file, without which "no blob" or a later case could be judged
        // on old content.
        QFile::remove(blob);
        if (c.content) writeBytes(blob, *c.content);
        EXPECT_EQ(OrvixLink::loadKey(), QString());
        // Nothing is written in its place.
        EXPECT_EQ(readBytes(blob), c.content.value_or(Bytes{}));
    }
}

TEST_F(KeyStorage, PlainSettingMovesIntoTheBlobOnceItIsStored) {
    {
        // The inner scope destroys the object, which writes its pending changes before loadKey
        // looks for the setting.
        QSettings settings("Tarvex", "Tarvex");
        settings.setValue("orvix/key", qkey);
    }
    // The blob cannot be written: the key still loads, and its plain copy
    // stays for the next try.
    ASSERT_TRUE(QDir().mkpath(blob + "/in-the-way"));
    EXPECT_EQ(OrvixLink::loadKey(), qkey);
    EXPECT_TRUE(QSettings("Tarvex", "Tarvex").contains("orvix/key"));

    // With the obstacle gone the same call repeats the migration. The plain copy may go only after
    // the blob is in place, or a failed write would lose the key.
    ASSERT_TRUE(QDir(blob).removeRecursively());
    EXPECT_EQ(OrvixLink::loadKey(), qkey);
    EXPECT_EQ(stored(), key);
    EXPECT_FALSE(QSettings("Tarvex", "Tarvex").contains("orvix/key"));
    // The next start reads the blob.
    EXPECT_EQ(OrvixLink::loadKey(), qkey);
}

TEST_F(KeyStorage, ProgramFolderBlobIsCopiedAndKept) {
    const QString legacy = appDir.path() + "/activation.keybin";
    // The state folder has no blob yet, so loading has to fall back to the program folder.
    writeBytes(legacy, testBlob(key, *machineKey));
    EXPECT_EQ(OrvixLink::loadKey(), qkey);
    EXPECT_EQ(stored(), key);
    EXPECT_TRUE(QFile::exists(legacy));
    EXPECT_EQ(modeOf(blob), 0600u);

    // Clearing the secret removes both.
    EXPECT_TRUE(secretstore::save("activation", QString()));
    EXPECT_FALSE(QFile::exists(blob));
    // If this copy stayed, the next load would bring the cleared key back into the state folder;
    // the loadKey below checks that it does not.
    EXPECT_FALSE(QFile::exists(legacy));
    EXPECT_EQ(OrvixLink::loadKey(), QString());
}

TEST_F(KeyStorage, SavingForgetsTheCoordinatorPinOnlyWhenTheBlobIsStored) {
    const QString pins = state + "/coordinator.known";
    const std::string oldKey = validKey("10.5.5.5", "12345678");
    const struct {
        const char* name;
        std::function<void()> prepare;
        bool saved;
    } cases[] = {
        {"blob written", [] {}, true},
        {"temporary file cannot be written", [&] { QDir().mkpath(blob + ".tmp/in-the-way"); }, false},
        {"blob path is a folder", [&] {
             // The blob is gone before the folder takes its name, so `before` is empty in this
             // case and the later comparison shows that no readable file appeared.
             QFile::remove(blob);
             QDir().mkpath(blob + "/in-the-way");
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Also removes the obstacle left by the previous case, so each one starts from a
        // successful save.
        QDir(state).removeRecursively();
        ASSERT_TRUE(OrvixLink::saveKey(QString::fromStdString(oldKey)));
        // Written after the first save, which would itself have removed it. The content does not
        // matter, as only the file's existence is checked.
        writeBytes(pins, {'p', 'i', 'n'});
        c.prepare();
        const Bytes before = readBytes(blob);
        QString error;
        EXPECT_EQ(OrvixLink::saveKey(qkey, &error), c.saved);
        // The pin goes with the stored key: while the old key is still in place, its pin has to
        // stay too.
        EXPECT_EQ(QFile::exists(pins), !c.saved);
        if (c.saved) {
            EXPECT_TRUE(error.isEmpty());
            EXPECT_EQ(stored(), key);
        } else {
            EXPECT_TRUE(error.startsWith(QStringLiteral("не удалось сохранить ключ: "))) << error.toStdString();
            EXPECT_EQ(readBytes(blob), before);
        }
    }
}

// Without a known state directory nothing is stored anywhere, and no path
// at the file system's root is tried.
TEST_F(KeyStorage, UnknownStateDirectoryIsAnError) {
    // The machine may already have such a file, so the test compares against this instead of
    // demanding that none exists.
    const bool rootBlobBefore = QFileInfo::exists("/activation.keybin");
    const QByteArray savedHome = qgetenv("HOME");
    unsetenv("XDG_DATA_HOME");
    // Both variables have to go, as the state directory can be found from either; the assertion
    // below confirms that nothing is left to derive it from.
    unsetenv("HOME");
    ASSERT_TRUE(orvix::Config::defaultDir().empty());
    QString error;
    EXPECT_FALSE(OrvixLink::saveKey(qkey, &error));
    EXPECT_TRUE(error.contains("state directory is unknown")) << error.toStdString();
    // Clearing reports the error too: success would claim that a key was removed when its place is
    // not even known.
    EXPECT_FALSE(secretstore::save("activation", QString(), &error));
    EXPECT_EQ(OrvixLink::loadKey(), QString());
    // Only HOME is put back here, because SetUp sets XDG_DATA_HOME anew for each test of the
    // fixture.
    setenv("HOME", savedHome.constData(), 1);
    EXPECT_EQ(QFileInfo::exists("/activation.keybin"), rootBlobBefore);
    EXPECT_FALSE(QFileInfo::exists("/activation.keybin.tmp"));
}

// The writer refuses what it cannot seal and leaves the blob alone: no
// nonce from the random source, or a key the cipher does not take.
TEST_F(KeyStorage, WriterKeepsTheBlobWhenSealingCannotHappen) {
    ASSERT_TRUE(OrvixLink::saveKey(qkey));
    const Bytes before = readBytes(blob);
    // Each case spoils one input and keeps the other usable: an empty nonce stands for a failed
    // random source, and 31 bytes is one short of an AES-256 key. The reason text shows which
    // check refused.
    const struct {
        const char* name;
        Bytes blobKey;
        Bytes nonce;
        const char* reason;
    } cases[] = {
        {"no random bytes", *machineKey, {}, "random source"},
        {"key of 31 bytes", Bytes(31, 7), Bytes(12, 1), "sealing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // The secret differs from the stored one, and so would the file if anything were written.
        EXPECT_FALSE(orvix::writeKeyBlobFile(blob.toStdString(), "another", c.blobKey, c.nonce, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(readBytes(blob), before);
        EXPECT_FALSE(QFile::exists(blob + ".tmp"));
    }
}

TEST(KeyValidity, TrimmedWellFormedKeysOnly) {
    const std::string key = validKey("10.1.2.3", "0a1b2c3d");
    const QString upper = QString::fromStdString(key).toUpper();
    QString altered = QString::fromStdString(key);
    // Picks a digit that surely differs from the one there: '0' becomes '1', anything else becomes
    // '0'. The length stays the same, so the key is refused for its content.
    altered[17] = altered[17] == '0' ? '1' : '0';
    const struct {
        QString text;
        bool valid;
    } cases[] = {
        {QString::fromStdString(key), true},
        {"  " + QString::fromStdString(key) + "\n", true},
        {upper, true},
        {altered, false},
        {QString::fromStdString(key).left(17), false},
        {QString::fromStdString(key).left(17) + "z", false},
        {"", false},
        {"   ", false},
    };
    // Surrounding blanks and upper case are accepted, while blanks alone count as no key. The two
    // cases built with left(17) end just before the altered character, one of them with a letter
    // that is no hex digit added.
    for (const auto& c : cases) EXPECT_EQ(OrvixLink::keyIsValid(c.text), c.valid) << c.text.toStdString();
}

}  // namespace
}  // namespace tarvex::test
