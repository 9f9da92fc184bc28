// A test whose machine is made up: no SMBIOS table, no machine id and a
// chosen host name unless the test writes them, and the station's
// behaviour unless it selects the console's. Restores the real sources.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "overlay/client/client_program.h"
#include "overlay/client/config.h"
#include "overlay/client/file_io.h"
#include "overlay/client/machine_sources.h"
#include "tests/overlay/client/temp_dir.h"

namespace orvix::testing {

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes readBytes(const std::string& path) {
    Bytes content;
    EXPECT_TRUE(readFile(path, content)) << path;
    return content;
}

class MachineFixture : public ::testing::Test {
protected:
    void SetUp() override { useHost("host-a"); }
    void TearDown() override {
        setMachineSourcesForTests(MachineSources{});
        setClientProgram(ClientProgram::Station);
    }

    // No table, no machine id, the given computer name (empty: none).
    void useHost(const std::string& host) {
        sources.dmiTable = machineDir.file("DMI");
        sources.machineIdFiles = {machineDir.file("machine-id"), machineDir.file("dbus-machine-id")};
        sources.hostName = host;
        setMachineSourcesForTests(sources);
    }
    void writeMachineFile(const std::string& name, std::string_view content) {
        ASSERT_TRUE(writeFile(machineDir.file(name), bytesOf(content)));
    }
    void writeDmi(const Bytes& table) { ASSERT_TRUE(writeFile(machineDir.file("DMI"), table)); }

    Config configIn(const std::string& stateDir) const {
        Config cfg;
        cfg.StateDir = stateDir;
        return cfg;
    }

    TempDir machineDir;  // the made-up machine's sources
    TempDir stateDir;    // the client's state directory
    MachineSources sources;
};

}  // namespace orvix::testing
