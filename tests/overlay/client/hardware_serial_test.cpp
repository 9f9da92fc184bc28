/*
 * Checks how a machine is identified from its firmware table, machine id files and host name.
 * Small builders assemble SMBIOS tables byte by byte, the fixture puts them in place of the real
 * sources, and the results are compared with known answers. The serial is looked for in a fixed
 * order: baseboard serial, system UUID, then a keyed hash of the machine id. The fingerprint is
 * separate: it uses the machine id, or the host name when there is none. Some tests switch to the
 * console program midway, since it trims differently.
 */
#include <gtest/gtest.h>

#include "overlay/client/config.h"
#include "overlay/protocol/deployment.h"
#include "tests/overlay/client/machine_fixture.h"

namespace orvix {
namespace {


const std::string kMachineId = "0123456789abcdef0123456789abcdef";

// One SMBIOS structure: type, formatted area (after the 4-byte header,
// whose length byte is computed unless given) and its strings.
Bytes structure(std::uint8_t type, Bytes formattedTail, std::vector<std::string> strings,
                int lengthByte = -1) {
    // The length counts the 4-byte header, so a tail of four bytes gives 8. A caller can force
    // another value to build a malformed structure. The two bytes after it are the handle.
    Bytes s{type, static_cast<std::uint8_t>(lengthByte >= 0 ? lengthByte : 4 + formattedTail.size()),
            0x10, 0x00};
    for (std::uint8_t b : formattedTail) s.push_back(b);
    for (const auto& str : strings) {
        for (char c : str) s.push_back(static_cast<std::uint8_t>(c));
        s.push_back(0);
    }
    // A string set ends with a double zero. One string "a" becomes 'a', 0, 0, while an empty set
    // needs this additional zero to reach 0, 0.
    if (strings.empty()) s.push_back(0);
    s.push_back(0);
    return s;
}

// Baseboard: serial string number at offset 7 (formatted area of 8 bytes).
Bytes baseboard(std::uint8_t serialIndex, std::vector<std::string> strings) {
    // The tail starts at offset 4, so serialIndex lands at 7. String numbers count from 1, and 0
    // means that there is no serial.
    return structure(2, {1, 2, 0, serialIndex}, std::move(strings));
}

// System information with its UUID at offsets 8 to 23.
Bytes systemInfo(const std::array<std::uint8_t, 16>& uuid) {
    // Four bytes after the header bring the UUID to offset 8. With its 16 bytes and the three that
    // follow, the structure's length is 27.
    Bytes tail{1, 2, 3, 0};
    tail.insert(tail.end(), uuid.begin(), uuid.end());
    tail.insert(tail.end(), {6, 0, 0});  // wake-up type, SKU, family
    return structure(1, tail, {"Maker", "Model"});
}

Bytes table(std::initializer_list<Bytes> structures) {
    Bytes t;
    for (const Bytes& s : structures) t.insert(t.end(), s.begin(), s.end());
    // Type 127 is the SMBIOS end-of-table marker. Cases that must end without it pass raw bytes
    // instead of calling this builder.
    const Bytes end = structure(127, {}, {});
    t.insert(t.end(), end.begin(), end.end());
    return t;
}

constexpr std::array<std::uint8_t, 16> kUuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// SMBIOS stores the first three UUID fields little-endian, so 00 11 22 33 reads as 33221100, 44 55
// as 5544 and 66 77 as 7766. The last eight bytes keep their order.
const std::string kUuidText = "33221100-5544-7766-8899-aabbccddeeff";
// SMBIOS uses all zeros and all ones for a UUID that is not set, so the lookup has to pass over
// both patterns.
constexpr std::array<std::uint8_t, 16> kUuidZero{};
constexpr std::array<std::uint8_t, 16> kUuidOnes = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// The serial of last resort for kMachineId: HMAC-SHA256 keyed by the machine
// id over the deployment's label, computed outside the library
// (tests/vectors/make_vectors.py).
std::string machineIdSerial(const std::string& id) {
    // The returned literal is valid for one id only; this check catches a call with another.
    EXPECT_EQ(id, kMachineId);
    return "a805b7fe0ccbd603c573404ab3ba6bedb1b0c79ef0dacb865886b13d8c5d22c9";
}

struct DmiCase {
    const char* name;
    Bytes dmi;
    std::string expected;  // "" with machineIdFallback: the machine id's serial
    bool machineIdFallback = false;
};

class HardwareSerial : public testing::MachineFixture {};

class HardwareSerialTable : public testing::MachineFixture,
                            public ::testing::WithParamInterface<DmiCase> {};

TEST_P(HardwareSerialTable, WalksTheSmbiosTable) {
    writeDmi(GetParam().dmi);
    // A machine id is present in each case, so a table without a usable serial or UUID leads to
    // the hashed id instead of an empty result.
    writeMachineFile("machine-id", kMachineId + "\n");
    const std::string expected =
        GetParam().machineIdFallback ? machineIdSerial(kMachineId) : GetParam().expected;
    EXPECT_EQ(Config::hardwareSerial(), expected);
}

// A board whose string number is 0 or beyond its strings is passed over, but a placeholder text
// ends the board search, so the later SN-2 is ignored in favour of the UUID. A length byte of 3 is
// less than the header and stops the walk before the system structure is reached. A system
// structure of length 8 has no room for a UUID at 8 to 23. A length of 40 in an 8-byte table runs
// past the end and yields nothing, while a last string cut off by the end of the table still
// counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, HardwareSerialTable,
    ::testing::Values(
        DmiCase{"board_serial", table({baseboard(1, {"SN-4711"}), systemInfo(kUuid)}), "SN-4711"},
        DmiCase{"padding_inside_string",
                table({baseboard(2, {"Maker", "  SN-4711 \t \t"}), systemInfo(kUuid)}), "SN-4711"},
        DmiCase{"placeholder_any_case", table({baseboard(1, {" DeFault STRING\t"}), systemInfo(kUuid)}),
                kUuidText},
        DmiCase{"second_board_when_first_has_none",
                table({baseboard(0, {"x"}), baseboard(1, {"SN-2"}), systemInfo(kUuid)}), "SN-2"},
        DmiCase{"string_number_beyond_strings",
                table({baseboard(3, {"only"}), baseboard(1, {"SN-3"})}), "SN-3"},
        DmiCase{"placeholder_ends_the_board_search",
                table({baseboard(1, {"To Be Filled By O.E.M."}), baseboard(1, {"SN-2"}),
                       systemInfo(kUuid)}),
                kUuidText},
        DmiCase{"uuid_when_no_board", table({systemInfo(kUuid)}), kUuidText},
        DmiCase{"uuid_all_zero", table({systemInfo(kUuidZero)}), "", true},
        DmiCase{"uuid_all_ones_then_real", table({systemInfo(kUuidOnes), systemInfo(kUuid)}),
                kUuidText},
        DmiCase{"short_system_structure", table({structure(1, {1, 2, 3, 0}, {"a"})}), "", true},
        DmiCase{"length_3_stops_the_walk",
                table({baseboard(1, {"N/A"}), structure(9, {}, {}, 3), systemInfo(kUuid)}), "",
                true},
        DmiCase{"formatted_area_past_the_end", Bytes{2, 40, 0, 0, 1, 2, 3, 1}, "", true},
        DmiCase{"no_string_terminator", Bytes{2, 8, 0, 0, 1, 2, 0, 1, 'S', 'N', '-', '9'},
                "SN-9"},
        DmiCase{"empty_table", Bytes{}, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HardwareSerial, OversizedTableIsIgnored) {
    Bytes big = table({baseboard(1, {"SN-BIG"})});
    // Grown to 1048576 bytes with a valid board serial at the front, so only the size can cause
    // the table to be ignored.
    big.resize(1 << 20, 0);
    writeDmi(big);
    writeMachineFile("machine-id", kMachineId);
    EXPECT_EQ(Config::hardwareSerial(), machineIdSerial(kMachineId));
}

TEST_F(HardwareSerial, MachineIdSerialHidesTheIdAndDropsPadding) {
    // The NUL is built as a string of length 1, because a plain literal would be cut off at it.
    // Space, NUL and line end must all go before hashing, or the hash would not match.
    writeMachineFile("machine-id", kMachineId + " " + std::string(1, '\0') + "\n");
    const std::string serial = Config::hardwareSerial();
    EXPECT_EQ(serial, machineIdSerial(kMachineId));
    EXPECT_EQ(serial.find(kMachineId), std::string::npos);
    // The fingerprint, unlike the serial, carries the id in readable form.
    EXPECT_EQ(machineFingerprint(), std::string(deploy::kFingerprintMachinePrefix) + kMachineId);
}

// The fixture does provide a host name, but that feeds only the fingerprint and never counts as a
// serial.
TEST_F(HardwareSerial, NoSourceGivesNoSerial) { EXPECT_EQ(Config::hardwareSerial(), ""); }

TEST_F(HardwareSerial, LineBreakInSerialKeptByStationTrimmedByConsole) {
    writeDmi(table({baseboard(1, {"SN-77\n"})}));
    // The station trims spaces and tabs, as the padding case shows, but not line ends.
    EXPECT_EQ(Config::hardwareSerial(), "SN-77\n");
    setClientProgram(ClientProgram::Console);
    EXPECT_EQ(Config::hardwareSerial(), "SN-77");
    // The console's trimming also applies to the placeholder test.
    writeDmi(table({baseboard(1, {"\r\nNone\n"}), systemInfo(kUuid)}));
    // After trimming, the board text is None, a placeholder, so the UUID is used.
    EXPECT_EQ(Config::hardwareSerial(), kUuidText);
}

TEST_F(HardwareSerial, FingerprintSources) {
    // No machine id file has been written yet, so the host name is the source.
    EXPECT_EQ(machineFingerprint(), std::string(deploy::kFingerprintHostPrefix) + "host-a");

    useHost(" \tboard-pc\r\n");
    EXPECT_EQ(machineFingerprint(), std::string(deploy::kFingerprintHostPrefix) + "board-pc");

    useHost("");
    // An empty host name yields an empty fingerprint, not a bare prefix.
    EXPECT_EQ(machineFingerprint(), "");

    // The second machine id file stands in for a missing, empty or
    // uninitialized first one.
    writeMachineFile("dbus-machine-id", kMachineId + "\n");
    EXPECT_EQ(machineFingerprint(), std::string(deploy::kFingerprintMachinePrefix) + kMachineId);
    writeMachineFile("machine-id", "\n");
    EXPECT_EQ(machineId(), kMachineId);
    writeMachineFile("machine-id", "uninitialized\n");
    EXPECT_EQ(machineId(), kMachineId);
    // A usable first file wins although the second still holds a different id.
    writeMachineFile("machine-id", "fedcba9876543210fedcba9876543210\n");
    EXPECT_EQ(machineId(), "fedcba9876543210fedcba9876543210");
}

TEST_F(HardwareSerial, ConsoleFingerprintUsesTheIdUntrimmed) {
    writeMachineFile("machine-id", " " + kMachineId + "\n");
    EXPECT_EQ(machineFingerprint(), std::string(deploy::kFingerprintMachinePrefix) + kMachineId);
    // The console drops the line end but keeps the leading space. With such a file the two
    // programs get different fingerprints, and file keys derived from them differ as well.
    setClientProgram(ClientProgram::Console);
    EXPECT_EQ(machineFingerprint(),
              std::string(deploy::kFingerprintMachinePrefix) + " " + kMachineId);
}

// Uses no fixture, since the fixture replaces these sources. The order of the id files is part of
// the check because the first usable one wins.
TEST(MachineSourcesDefaults, AreTheMachinesOwn) {
    const MachineSources s;
    EXPECT_EQ(s.dmiTable, "/sys/firmware/dmi/tables/DMI");
    EXPECT_EQ(s.machineIdFiles,
              (std::vector<std::string>{"/etc/machine-id", "/var/lib/dbus/machine-id"}));
    EXPECT_FALSE(s.hostName.has_value());
}

}  // namespace
}  // namespace orvix
