// Requests to the coordinator over its session: the device directory, whose
// answer goes to the program's handler, and the peer resolve.
#include <utility>

#include "overlay/engine/engine_impl.h"

namespace orvix {

void Engine::Impl::requestDirectory() {
    std::lock_guard<std::recursive_mutex> lock(mu);
    Directory req;
    req.Flags = 0;
    sendToCoordinator(TypeDirectory, req.marshal());
}

void Engine::Impl::onDirectoryOk(const Packet& p) {
    Bytes plain;
    if (!openFromCoordinator(p, plain, nullptr)) return;
    DirectoryOk answer;
    if (!DirectoryOk::parse(plain.data(), plain.size(), answer) || answer.Status != 0) return;
    DirectoryHandler handler;
    {
        std::lock_guard<std::mutex> lock(dgramMu);
        handler = OnDirectory;
    }
    if (!handler) return;
    pendingCalls.push_back([handler = std::move(handler),
                            devices = std::move(answer.Devices)]() { handler(devices); });
}

void Engine::Impl::sendResolve(std::uint8_t mode, std::uint32_t ip, std::uint64_t mac) {
    Resolve req;
    req.Mode = mode;
    req.IP = ip;
    req.MAC = mac;
    sendToCoordinator(TypeResolve, req.marshal());
}

}  // namespace orvix
