/*
 * Finds the program's folder, prepares the state directory and fills a configuration whose Active
 * index points at its single network.
 */
#include "console/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace orvix::console {

std::string programDir() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().string();
}

std::string consoleStateDir(const std::string& sharedDir, const std::string& programFolder) {
    std::string dir = sharedDir;
    if (dir.empty()) dir = (programFolder.empty() ? std::string(".") : programFolder) + "/Tarvex";
    std::error_code ec;
    // create_directories returns true only when it made something, so an existing folder keeps its
    // permissions. The chmod covers the last folder, not the parents made on the way.
    if (std::filesystem::create_directories(dir, ec) && !ec) ::chmod(dir.c_str(), 0700);
    return dir;
}

Config consoleConfig(const std::string& key, const std::string& stateDir) {
    Config cfg;
    Network net;
    net.Name = "Tarvex";
    net.Key = key;
    cfg.Networks.push_back(net);
    cfg.Active = 0;
    cfg.Interface = kInterfaceName;
    cfg.MTU = 0;
    cfg.StateDir = stateDir;
    return cfg;
}

}  // namespace orvix::console
