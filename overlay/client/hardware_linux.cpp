// The machine sources on Linux: the kernel's copy of the SMBIOS table, the
// systemd machine id and the host name.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <mutex>

#include "overlay/client/file_io.h"
#include "overlay/client/hardware_sources.h"
#include "overlay/client/machine_sources.h"

namespace orvix {
namespace {

constexpr std::size_t kSmbiosHeaderSize = 8;

std::mutex g_sourcesMutex;
MachineSources g_sources;

}  // namespace

MachineSources machineSources() {
    std::lock_guard lock(g_sourcesMutex);
    return g_sources;
}

void setMachineSourcesForTests(MachineSources sources) {
    std::lock_guard lock(g_sourcesMutex);
    g_sources = std::move(sources);
}

bool readSmbiosData(Bytes& data) {
    const std::string path = machineSources().dmiTable;
    // Refuse an oversized table before reading it into memory.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 &&
        static_cast<std::size_t>(st.st_size) > kSmbiosMaxSize - kSmbiosHeaderSize)
        return false;
    Bytes table;
    if (!readFile(path, table)) return false;
    if (table.size() > kSmbiosMaxSize - kSmbiosHeaderSize) return false;
    const auto length = static_cast<std::uint32_t>(table.size());
    data.assign(kSmbiosHeaderSize, 0);
    for (int i = 0; i < 4; ++i) data[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    data.insert(data.end(), table.begin(), table.end());
    return true;
}

std::string readMachineId() {
    for (const std::string& path : machineSources().machineIdFiles) {
        Bytes content;
        if (!readFile(path, content)) continue;
        std::string id(content.begin(), content.end());
        if (!id.empty() && id.back() == '\n') id.pop_back();
        if (!id.empty() && id.back() == '\r') id.pop_back();
        while (!id.empty() && id.back() == '\0') id.pop_back();
        // systemd writes "uninitialized" until first boot completes; that
        // value would change under us, so it is no id at all.
        if (id.empty() || id == "uninitialized") continue;
        return id;
    }
    return {};
}

std::string readHostName() {
    const MachineSources sources = machineSources();
    if (sources.hostName) return *sources.hostName;
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return std::string(name);
}

}  // namespace orvix
