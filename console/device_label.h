// The label a board-like host registers with: its model prefix ("rpi5",
// "rpi4", "rpi") and its serial (or host name). Empty on other hosts.
#pragma once

#include <string>

namespace orvix::console {

// The label from the files under `root` ("/" for the host itself):
// proc/device-tree/model, proc/device-tree/serial-number, proc/cpuinfo.
std::string DeviceLabel(const std::string& hostname, const std::string& root = "/");

}  // namespace orvix::console
