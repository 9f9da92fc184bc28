/*
 * Keeps each port in its own atomic, starting from the LocalPorts defaults, so reads need no lock.
 */
#include "station/base/local_ports.h"

#include <atomic>

namespace {

std::atomic<quint16> g_bridge{LocalPorts{}.bridge};
std::atomic<quint16> g_video{LocalPorts{}.video};
std::atomic<quint16> g_ssh{LocalPorts{}.ssh};
std::atomic<quint16> g_sshFallback{LocalPorts{}.sshFallback};

}  // namespace

LocalPorts localPorts() {
    return LocalPorts{g_bridge.load(), g_video.load(), g_ssh.load(), g_sshFallback.load()};
}

// The four stores are separate: a concurrent localPorts() could mix old and new.
void setLocalPorts(const LocalPorts& ports) {
    g_bridge.store(ports.bridge);
    g_video.store(ports.video);
    g_ssh.store(ports.ssh);
    g_sshFallback.store(ports.sshFallback);
}
