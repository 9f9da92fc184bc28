/*
 * Exercises loadOrCreateDeviceId against a temporary state directory and a simulated machine. An
 * id comes either from the hardware serial, which leaves no file behind, or from device.id, an
 * encrypted file whose key is derived from the machine fingerprint. Tests plant a file with
 * sealedId or writeFile, call load(), then compare the id, the notice, the error and the bytes
 * left on disk. The station and console programs share the format but differ in some messages and
 * in how they treat a missing fingerprint, so setClientProgram has to come before the load it
 * should affect.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "overlay/client/sealed_file.h"
#include "overlay/protocol/aead.h"
#include "overlay/protocol/crypto.h"
#include "overlay/protocol/deployment.h"
#include "overlay/protocol/ids.h"
#include "tests/common/unprivileged.h"
#include "tests/overlay/client/machine_fixture.h"
#include "tests/overlay/protocol/hex.h"

namespace orvix::testing {
namespace {


// The top byte is 0x02, as in ids the loader makes itself, so the value passes its range check.
// Tests compare against it to tell a file that was opened from one that was replaced.
constexpr std::uint64_t kStoredId = 0x02a1b2c3d4e5;
const std::string kRejectedTail = "; a new identity was generated";

// Packs the value big-endian into eight bytes, so 0x02a1b2c3d4e5 becomes 00 00 02 a1 b2 c3 d4 e5.
// No range check is made here, which lets tests seal values the loader must refuse, such as 0 or 1
// << 48. Passing another header produces the legacy variant.
Bytes sealedId(const Bytes& key, std::uint64_t value, const SealedHeader& header = kIdHeader) {
    Bytes plain(8);
    for (int i = 0; i < 8; ++i) plain[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
    return sealedStateFile(key, header, plain);
}

// A failed open is recorded without ending the test, so the caller's own comparison still runs.
std::uint64_t storedIdIn(const std::string& path, const Bytes& key) {
    std::uint64_t id = 0;
    std::string error;
    EXPECT_TRUE(openDeviceId(key, readBytes(path), id, error)) << error;
    return id;
}

class DeviceId : public MachineFixture {
protected:
    // Keeps the result in the fixture so tests can look at id, notice and error afterwards. Each
    // call also checks the contract that a zero id comes with an error text and a nonzero id with
    // none.
    std::uint64_t load() {
        id = configIn(stateDir.path()).loadOrCreateDeviceId(notice, error);
        EXPECT_EQ(error.empty(), id != 0) << error;
        return id;
    }
    std::string path() const { return configIn(stateDir.path()).deviceIdPath(); }

    std::uint64_t id = 0;
    // Non-empty at the start, so a test that expects an empty text proves that the call cleared
    // it.
    std::string notice = "stale", error = "stale";
};

TEST_F(DeviceId, SerialDerivesTheIdAndTouchesNoFile) {
    // A baseboard structure of type 2 and length 8. Its byte at offset 7 is 1, naming the first
    // string, SN-1, as the serial; the last two zeros end the string and the string set.
    const Bytes dmi{2, 8, 0, 0, 1, 2, 0, 1, 'S', 'N', '-', '1', 0, 0};
    writeDmi(dmi);
    // This directory does not exist. With a serial at hand the loader must not create it, which
    // the access check at the end confirms.
    const std::string state = stateDir.file("not-yet");
    const std::uint64_t a = configIn(state).loadOrCreateDeviceId(notice, error);
    // 0x02, then the first five bytes of SHA-256 over the deployment's serial
    // label and "SN-1", computed outside the library (tests/vectors).
    EXPECT_EQ(a, 0x02fd02ff5a44u);
    // Nothing was stored, so the equal result has to come from deriving the id again.
    EXPECT_EQ(configIn(state).loadOrCreateDeviceId(notice, error), a);
    EXPECT_EQ(notice, "");
    EXPECT_EQ(error, "");
    EXPECT_EQ(::access(state.c_str(), F_OK), -1);
}

TEST_F(DeviceId, FirstRunSealsANewIdAndLaterRunsReadIt) {
    ASSERT_NE(load(), 0u);
    EXPECT_EQ(notice, "");
    // Shifting out the low 40 bits leaves the first byte of the six-byte id. Equality with 0x02
    // also proves that no bit at 48 or above is set.
    EXPECT_EQ(id >> 40, 0x02u);
    const Bytes file = readBytes(path());
    // 8 header bytes, 12 nonce bytes, 8 id bytes and a 16-byte tag make 44. The test stops here on
    // a mismatch because the slices below would run past the end of a shorter file.
    ASSERT_EQ(file.size(), 44u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{'O', 'V', 'I', 'D', 1, 1, 0, 0}));
    // Nonce at 8..19, then the id big-endian sealed with the header as
    // additional data, its tag at 28..43.
    Bytes plain;
    // The bare AEAD call is used instead of openDeviceId, so the layout is checked independently
    // of the reader. The 24 bytes from offset 20 are the encrypted id and its tag.
    ASSERT_TRUE(openAead(fileKeyFor("host-a"), Bytes(file.begin() + 8, file.begin() + 20),
                         file.data(), 8, file.data() + 20, 24, plain));
    Bytes idBytes(8);
    for (int i = 0; i < 8; ++i) idBytes[i] = static_cast<std::uint8_t>(id >> (56 - 8 * i));
    EXPECT_EQ(plain, idBytes);

    const std::uint64_t first = id;
    EXPECT_EQ(load(), first);
    EXPECT_EQ(notice, "");
    EXPECT_EQ(readBytes(path()), file);  // not rewritten
}

// A device file sealed outside the library (tests/vectors/make_vectors.py):
// the key is HKDF-SHA256 of the fingerprint "hostname:host-a" under the
// deployment's file salt and info, the nonce 00..0b, the id 02:a1:b2:c3:d4:e5.
TEST_F(DeviceId, OpensAFileSealedOutsideTheLibrary) {
    // Checking the key first separates a change in key derivation from a change in the file
    // layout. Either one would leave files already on disk unopenable.
    EXPECT_EQ(test::hex(fileKeyFor("host-a")),
              "70451532e623b2dc2da6e947350abb50041ebaf4ff96f477a97effd28189b441");
    const Bytes file = test::unhex(
        "4f56494401010000000102030405060708090a0bacd81997eab492b7434df8b23d3a047d99df44a926021163");
    ASSERT_TRUE(writeFile(path(), file));
    EXPECT_EQ(load(), kStoredId);
    EXPECT_EQ(notice, "");
    EXPECT_EQ(readBytes(path()), file);  // opened as it was, not replaced
}

TEST_F(DeviceId, StateDirAndFileArePrivate) {
    // Neither share nor the directory below it exists yet, so the loader has to create both, and
    // the parent must be as private as the last level.
    const std::string state = stateDir.file("share/Tarvex");
    ASSERT_NE(configIn(state).loadOrCreateDeviceId(notice, error), 0u) << error;
    EXPECT_EQ(modeOf(state), 0700u);
    EXPECT_EQ(modeOf(stateDir.file("share")), 0700u);
    EXPECT_EQ(modeOf(state + "/device.id"), 0600u);
    // A finished save must leave nothing under the temporary name.
    EXPECT_EQ(::access((state + "/device.id.tmp").c_str(), F_OK), -1);
}

// One damaged or foreign file with the reason expected from each program. The reasons are listed
// separately because the programs spell the product name differently and only the console prints a
// rejected id value.
struct RejectCase {
    const char* name;
    // Builds the file content from a good file sealed under this machine.
    Bytes (*make)(const Bytes& good);
    std::string stationReason;
    std::string consoleReason;
};

// Takes the buffer by value, so the caller's good file stays intact. The offset is not checked and
// must lie inside the buffer.
Bytes withByte(Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
}

// Damage is applied at fixed offsets: magic at 0, version at 4, algorithm at 5, reserved bytes at
// 6, ciphertext from 20, last tag byte at 43. The XOR entries change the byte whatever the seal
// produced. The id_zero and id_above_48_bits files authenticate correctly, so only the range check
// can refuse them. A 17-character plaintext id has the wrong size too, but the expected text shows
// that the legacy form is recognised before a size is reported.
const RejectCase kRejectCases[] = {
    {"one_byte_more", [](const Bytes& g) { Bytes b = g; b.push_back(0); return b; },
     "not a Orvix identity file (45 bytes)", "not a ORVIX identity file (45 bytes)"},
    {"one_byte_less", [](const Bytes& g) { return Bytes(g.begin(), g.end() - 1); },
     "not a Orvix identity file (43 bytes)", "not a ORVIX identity file (43 bytes)"},
    {"bad_magic", [](const Bytes& g) { return withByte(g, 0, 'X'); },
     "not a Orvix identity file (bad magic)", "not a ORVIX identity file (bad magic)"},
    {"version_2", [](const Bytes& g) { return withByte(g, 4, 2); }, "unsupported format version 2",
     "unsupported format version 2"},
    {"algorithm_3", [](const Bytes& g) { return withByte(g, 5, 3); }, "unsupported algorithm 3",
     "unsupported algorithm 3"},
    {"reserved_set", [](const Bytes& g) { return withByte(g, 6, 1); },
     "reserved header bytes are set", "reserved header bytes are set"},
    {"ciphertext_changed", [](const Bytes& g) { return withByte(g, 20, g[20] ^ 1); },
     "authentication failed (file modified or copied from another machine)",
     "authentication failed (file modified or copied from another machine)"},
    {"tag_changed", [](const Bytes& g) { return withByte(g, 43, g[43] ^ 0x80); },
     "authentication failed (file modified or copied from another machine)",
     "authentication failed (file modified or copied from another machine)"},
    {"other_machine", [](const Bytes&) { return sealedId(fileKeyFor("host-b"), kStoredId); },
     "authentication failed (file modified or copied from another machine)",
     "authentication failed (file modified or copied from another machine)"},
    {"id_zero", [](const Bytes&) { return sealedId(fileKeyFor("host-a"), 0); },
     "invalid identity value", "invalid identity value 0x0"},
    {"id_above_48_bits",
     [](const Bytes&) { return sealedId(fileKeyFor("host-a"), std::uint64_t{1} << 48); },
     "invalid identity value", "invalid identity value 0x1000000000000"},
    {"plaintext_id", [](const Bytes&) { return bytesOf("02:a1:b2:c3:d4:e5"); },
     "legacy plaintext format (the old identity cannot be carried over)",
     "legacy plaintext format (the old identity cannot be carried over)"},
    {"plaintext_id_with_line_end", [](const Bytes&) { return bytesOf("  02-A1-B2-C3-D4-E5\r\n"); },
     "legacy plaintext format (the old identity cannot be carried over)",
     "legacy plaintext format (the old identity cannot be carried over)"},
    {"empty", [](const Bytes&) { return Bytes{}; }, "not a Orvix identity file (0 bytes)",
     "not a ORVIX identity file (0 bytes)"},
};

// Each case is paired with false for the station and true for the console, so 14 cases give 28
// tests.
class DeviceIdRejects : public DeviceId,
                        public ::testing::WithParamInterface<std::tuple<RejectCase, bool>> {};

TEST_P(DeviceIdRejects, ReplacesTheFileWithANewIdAndSaysWhy) {
    const auto& [c, console] = GetParam();
    if (console) setClientProgram(ClientProgram::Console);
    // The good file is sealed under host-a, the fixture's host name, and then altered by the case.
    // Cases that ignore the argument supply their own content.
    ASSERT_TRUE(writeFile(path(), c.make(sealedId(fileKeyFor("host-a"), kStoredId))));
    ASSERT_NE(load(), 0u);
    EXPECT_NE(id, kStoredId);
    EXPECT_EQ(notice, "device.id rejected: " + (console ? c.consoleReason : c.stationReason) +
                          kRejectedTail);
    // The replacement has to open under this machine's key to the id just returned, otherwise the
    // next run would reject it and change the id again.
    EXPECT_EQ(storedIdIn(path(), fileKeyFor("host-a")), id);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceIdRejects,
                         ::testing::Combine(::testing::ValuesIn(kRejectCases), ::testing::Bool()),
                         [](const auto& info) {
                             // GoogleTest needs unique names within a suite, so the program suffix
                             // separates the two runs of each case.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_console" : "_station");
                         });

class DeviceIdLegacy : public DeviceId, public ::testing::WithParamInterface<bool> {};

TEST_P(DeviceIdLegacy, EarlierVariantKeepsItsIdAndIsResealed) {
    if (GetParam()) setClientProgram(ClientProgram::Console);
    // The file differs from a current one in its header; key and id encoding are the same, so the
    // id can be recovered and kept.
    ASSERT_TRUE(writeFile(path(), sealedId(fileKeyFor("host-a"), kStoredId, kIdHeaderLegacy)));
    EXPECT_EQ(load(), kStoredId);
    EXPECT_EQ(notice, "device.id: identity re-sealed under the Orvix format");
    const Bytes file = readBytes(path());
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), bytesOf("OVID"));
    EXPECT_EQ(storedIdIn(path(), fileKeyFor("host-a")), kStoredId);
    // The second load finds the current format, so the conversion and its notice happen once.
    EXPECT_EQ(load(), kStoredId);
    EXPECT_EQ(notice, "");
}

INSTANTIATE_TEST_SUITE_P(Programs, DeviceIdLegacy, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "console" : "station"; });

// A file that exists but cannot be read may still hold a valid identity, so the loader reports an
// error and neither replaces the file nor makes a new id. The link at the path and the content
// behind it must both be unchanged.
TEST_F(DeviceId, UnreadableFileIsAnErrorAndStays) {
    const Bytes good = sealedId(fileKeyFor("host-a"), kStoredId);
    plantUnreadable(path(), good);
    EXPECT_EQ(load(), 0u);
    // rfind with position 0 can match only at the start, which makes this a prefix test; the
    // system's own error text that follows is not compared.
    EXPECT_EQ(error.rfind("device.id: open " + path(), 0), 0u) << error;
    EXPECT_EQ(notice, "");
    EXPECT_TRUE(isLink(path()));
    EXPECT_EQ(readBytes(path() + ".real"), good);
}

// Root reads any file, so the load runs as an unprivileged user.
TEST_F(DeviceId, PermissionDeniedFileIsAnErrorAndStays) {
    const Bytes good = sealedId(fileKeyFor("host-a"), kStoredId);
    ASSERT_TRUE(writeFile(path(), good));
    ASSERT_EQ(::chmod(path().c_str(), 0), 0);
    // The checks inside return a text instead of using assertions; an empty text means success.
    const std::string failure =
        runUnprivileged({stateDir.path(), path(), machineDir.path()}, [&]() -> std::string {
            if (load() != 0) return "an id was returned: " + std::to_string(id);
            if (error.find("Permission denied") == std::string::npos) return "error text: " + error;
            return {};
        });
    EXPECT_EQ(failure, "");
    // Mode 0 would also stop a test run without root rights from reading the file back, so access
    // is restored before the comparison.
    ASSERT_EQ(::chmod(path().c_str(), 0600), 0);
    EXPECT_EQ(readBytes(path()), good);
}

TEST_F(DeviceId, WithoutFingerprintStationSealsUnderTheEmptyText) {
    // With an empty host name and no machine id file, no fingerprint source is left.
    useHost("");
    const std::string expectedNotice =
        "device.id: no machine fingerprint available; a new identity was generated";
    ASSERT_NE(load(), 0u);
    EXPECT_EQ(notice, expectedNotice);
    const std::uint64_t first = id;
    EXPECT_EQ(storedIdIn(path(), deviceFileKey("")), first);
    // The id has to survive a second run, so the key used without a fingerprint must come out the
    // same each time.
    EXPECT_EQ(load(), first);
    EXPECT_EQ(notice, expectedNotice);
}

// The console refuses to work without a fingerprint: it returns no id, explains why and creates no
// file.
TEST_F(DeviceId, WithoutFingerprintConsoleHasNoId) {
    useHost("");
    setClientProgram(ClientProgram::Console);
    EXPECT_EQ(load(), 0u);
    EXPECT_EQ(error, "device identity: no machine fingerprint available");
    EXPECT_EQ(::access(path().c_str(), F_OK), -1);
}

TEST_F(DeviceId, TemporaryThatCannotBeWrittenFails) {
    // Makes device.id.tmp a directory with an entry in it, so opening it for writing fails even
    // for root.
    ASSERT_TRUE(ensureDir(path() + ".tmp/blocker"));
    EXPECT_EQ(load(), 0u);
    EXPECT_EQ(error, "device.id: could not write " + path() + ".tmp");
    // The directory is still in place, so the console meets the same failure but reports it with
    // the system's error text.
    setClientProgram(ClientProgram::Console);
    EXPECT_EQ(load(), 0u);
    EXPECT_EQ(error.rfind("persist device id: open " + path() + ".tmp: Is a directory", 0), 0u)
        << error;
}

TEST_F(DeviceId, ConsoleReportsAStateDirThatCannotBeMade) {
    // A plain file stands where a directory is needed, so creating file/sub below it fails.
    ASSERT_TRUE(writeFile(stateDir.file("file"), {1}));
    setClientProgram(ClientProgram::Console);
    // load() is tied to stateDir itself, so this test calls the loader directly and stores the id
    // by hand.
    id = configIn(stateDir.file("file/sub")).loadOrCreateDeviceId(notice, error);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(error.rfind("state dir: mkdir", 0), 0u) << error;
}

TEST_F(DeviceId, TrailingSeparatorInStateDir) {
    // The path must be the same with or without the trailing slash, with no doubled separator.
    EXPECT_EQ(configIn(stateDir.path() + "/").deviceIdPath(), stateDir.path() + "/device.id");
    EXPECT_EQ(configIn(stateDir.path()).deviceIdPath(), stateDir.path() + "/device.id");
}

// Without a serial the id is not derived from the host. Both directories belong to the same host
// and so use the same file key, yet each gets its own id.
TEST_F(DeviceId, TwoStateDirsOnOneHostGetDifferentIds) {
    testing::TempDir other;
    std::string n2, e2;
    ASSERT_NE(load(), 0u);
    const std::uint64_t second = configIn(other.path()).loadOrCreateDeviceId(n2, e2);
    ASSERT_NE(second, 0u) << e2;
    EXPECT_NE(second, id);
}

}  // namespace
}  // namespace orvix::testing
