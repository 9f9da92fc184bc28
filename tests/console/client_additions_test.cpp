// PID file, device label and the IPv6 source rules of the console's client.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <fstream>

#include "console/device_label.h"
#include "console/netaddr.h"
#include "console/pid_file.h"
#include "tests/console/blob_writer.h"
#include "tests/console/temp_dir.h"

namespace orvix::console::testing {
namespace {

// A file that cannot be opened reads as an empty string.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file exists beforehand with other content and mode 0644. A mode given when opening a file
// applies only if the file is created, so this shows that WritePID also tightens the rights of an
// existing one.
TEST(ConsolePidFile, HoldsTheProcessIdForTheOwnerOnly) {
    TempDir dir;
    writeFile(dir.file("orvix.pid"), "stale\n");
    ::chmod(dir.file("orvix.pid").c_str(), 0644);
    std::string error;
    ASSERT_TRUE(WritePID(dir.path(), error)) << error;
    EXPECT_EQ(readText(dir.file("orvix.pid")), std::to_string(::getpid()) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("orvix.pid").c_str(), &st), 0);
    // The mask leaves only the permission bits, as st_mode also holds the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ClearPID(dir.path());
    EXPECT_FALSE(std::filesystem::exists(dir.file("orvix.pid")));
    ClearPID(dir.path());  // a second removal is harmless
}

TEST(ConsolePidFile, UnwritableFolderIsAnError) {
    std::string error;
    EXPECT_FALSE(WritePID("/nonexistent-orvssh-dir/x", error));
    EXPECT_FALSE(error.empty());
}

// An empty expected text means that the machine gets no label.
struct LabelCase {
    const char* name;
    const char* model;      // nullptr: no file
    const char* serial;     // nullptr: no file
    const char* cpuinfo;    // nullptr: no file
    const char* expected;
};

// The model decides first: without a Raspberry Pi model the label is empty, even where a serial is
// at hand. The serial comes from the device tree, or else from the Serial line of cpuinfo, as for
// "rpi4:1000beef". With neither, the host name takes its place and the label begins with plain
// "rpi".
TEST(ConsoleDeviceLabel, ModelAndSerialMakeTheLabel) {
    const std::vector<LabelCase> cases = {
        {"pi 5", "Raspberry Pi 5 Model B Rev 1.0\0", "10000000abcdef\0\n", nullptr, "rpi5:10000000abcdef"},
        {"pi 4", "Raspberry Pi 4 Model B", nullptr, "processor : 0\nSerial\t\t: 1000beef\n", "rpi4:1000beef"},
        {"pi 3", "raspberry pi 3", nullptr, "nothing\n", "rpi:host-1"},
        {"other board", "Pine64", "123", nullptr, ""},
        {"pc", nullptr, nullptr, "Serial: 1\n", ""},
    };
    for (const LabelCase& c : cases) {
        // A fresh root for each case keeps the files of one row from being found by the next.
        TempDir root;
        std::filesystem::create_directories(root.file("proc/device-tree"));
        // The extra byte writes the terminating NUL too, so the label code must cope with it at
        // the end of the model.
        if (c.model) writeFile(root.file("proc/device-tree/model"), std::string(c.model, std::strlen(c.model) + 1));
        if (c.serial) writeFile(root.file("proc/device-tree/serial-number"), std::string(c.serial));
        if (c.cpuinfo) writeFile(root.file("proc/cpuinfo"), std::string(c.cpuinfo));
        EXPECT_EQ(DeviceLabel("host-1", root.path()), c.expected) << c.name;
    }
}

TEST(ConsoleAddresses, UdpSourcesKeepTheirFamily) {
    const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};
    Endpoint ep = EndpointFromUDP(mapped, 16, 3457);
    EXPECT_EQ(ep.Fam, FamIPv4);
    EXPECT_EQ(endpointText(ep), "192.0.2.7:3457");

    const std::uint8_t v4[4] = {10, 1, 2, 3};
    EXPECT_EQ(endpointText(EndpointFromUDP(v4, 4, 9)), "10.1.2.3:9");

    const std::uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    ep = EndpointFromUDP(v6, 16, 3457);
    EXPECT_EQ(ep.Fam, FamIPv6);
    // Groups lose their leading zeros (0x0d, 0xb8 gives "db8"), but a run of zero groups is not
    // shortened to "::".
    EXPECT_EQ(ipBytesToString(ep.IP.data(), 16), "2001:db8:0:0:0:0:0:1");
    EXPECT_EQ(endpointText(ep), "[2001:db8:0:0:0:0:0:1]:3457");
    // The library's compact text form agrees.
    EXPECT_EQ(ep.toString(Ipv6Text::Compact), "[2001:db8:0:0:0:0:0:1]:3457");
    // Three bytes are no address of either family and give an empty text.
    EXPECT_EQ(ipBytesToString(v6, 3), "");
}

}  // namespace
}  // namespace orvix::console::testing
