// Where the hardware serial and the machine fingerprint are read from. The
// defaults are the machine's own; tests point them at crafted files so that
// every source can be exercised and two clients on one host can differ.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvix {

struct MachineSources {
    // The SMBIOS structure table as the kernel exports it (root only).
    std::string dmiTable = "/sys/firmware/dmi/tables/DMI";
    // The machine id files, tried in order.
    std::vector<std::string> machineIdFiles = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
    // The computer name; unset means the system's host name, an empty text
    // means none.
    std::optional<std::string> hostName;
};

// The sources in use for this process.
MachineSources machineSources();

// Replaces the sources for this process. For tests.
void setMachineSourcesForTests(MachineSources sources);

}  // namespace orvix
