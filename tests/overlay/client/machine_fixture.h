// A test whose machine is made up: no SMBIOS table, no machine id and a
// chosen host name unless the test writes them, and the station's
// behaviour unless it selects the console's. Restores the real sources.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "overlay/client/client_program.h"
#include "overlay/client/config.h"
#include "overlay/client/file_io.h"
#include "overlay/client/machine_sources.h"
#include "overlay/client/sealed_file.h"
#include "overlay/protocol/deployment.h"
#include "tests/overlay/client/temp_dir.h"

namespace orvix::testing {

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes readBytes(const std::string& path) {
    Bytes content;
    EXPECT_TRUE(readFile(path, content)) << path;
    return content;
}

// The file key of a made-up machine known by its computer name alone.
inline Bytes fileKeyFor(const std::string& host) {
    return deviceFileKey(std::string(deploy::kFingerprintHostPrefix) + host);
}

// A state file sealed under the key with the given header, as the
// library's writers frame it.
inline Bytes sealedStateFile(const Bytes& key, const SealedHeader& header, const Bytes& plain) {
    Bytes out;
    EXPECT_TRUE(sealStateFile(key, header, plain, out));
    return out;
}

// Puts a link at `path` to a real file holding `content`: a state file that
// is there but cannot be read (as root no mode can lock a file), since
// state files are never opened through a link.
inline void plantUnreadable(const std::string& path, const Bytes& content) {
    ASSERT_TRUE(writeFile(path + ".real", content));
    ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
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
