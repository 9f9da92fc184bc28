/*
 * Holds the ports in two independent atomics, seeded from the LocalPorts defaults, so any thread
 * may read them.
 */
#include "station/link/local_ports.h"

#include <atomic>

namespace {

std::atomic<quint16> g_bridge{LocalPorts{}.bridge};
std::atomic<quint16> g_video{LocalPorts{}.video};

}  // namespace

LocalPorts localPorts() { return LocalPorts{g_bridge.load(), g_video.load()}; }

void setLocalPorts(const LocalPorts& ports) {
    g_bridge.store(ports.bridge);
    g_video.store(ports.video);
}
