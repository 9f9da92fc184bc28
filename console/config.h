// The console's engine configuration and its folders: the state directory
// it shares with the ground station, the program's own folder, and the
// one-network configuration built from the key.
#pragma once

#include <string>

#include "overlay/client/config.h"

namespace orvix::console {

// The status endpoint's address: the loopback address, a port the system picks.
inline constexpr const char* kStatusAddress = "127.0.0.1:0";
// The adapter name; never opened, since the console runs datagram-only.
inline constexpr const char* kInterfaceName = "orvix0";

// The folder of the running program; empty when it cannot be found.
std::string programDir();

// The state directory: the shared one (Config::defaultDir) when known,
// else the program's folder + "/Tarvex". Created with its parents (mode
// 0700) when missing; errors are ignored.
std::string consoleStateDir(const std::string& sharedDir, const std::string& programFolder);

// One network with the key, the adapter name and the state directory; the
// engine derives the coordinator address, network id and secret from the key.
Config consoleConfig(const std::string& key, const std::string& stateDir);

}  // namespace orvix::console
