// tunnel-member: one overlay member in tunnel mode for the tunnel benchmark.
// It starts an engine without a datagram handler, so the engine opens its
// adapter and carries IP packets, and prints the engine log until it is
// interrupted, with a line "path <peer> <p2p|relay>" whenever the path to
// a peer changes.
//
//   tunnel-member --key KEYTEXT --state DIR [--interface NAME]
//
// The device id is drawn at random and sealed in DIR (no hardware serial is
// read), so that several members on one host are distinct devices.
#include <csignal>
#include <iostream>
#include <map>
#include <string>

#include "overlay/client/config.h"
#include "overlay/client/machine_sources.h"
#include "overlay/engine/engine.h"

namespace {

int usage(const std::string& why) {
    if (!why.empty()) std::cerr << "tunnel-member: " << why << "\n";
    std::cerr << "usage: tunnel-member --key KEYTEXT --state DIR [--interface NAME]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string key, state, interface = "orvix0";
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) return usage("missing value after " + flag);
        const std::string value = argv[++i];
        if (flag == "--key") key = value;
        else if (flag == "--state") state = value;
        else if (flag == "--interface") interface = value;
        else return usage("unknown flag " + flag);
    }
    if (key.empty() || state.empty()) return usage("--key and --state are required");

    orvix::MachineSources nowhere;
    nowhere.dmiTable = state + "/no-dmi";
    nowhere.machineIdFiles = {state + "/no-machine-id"};
    orvix::setMachineSourcesForTests(nowhere);

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    orvix::Config cfg;
    cfg.Networks.push_back(orvix::Network{"Bench", key});
    cfg.Active = 0;
    cfg.StateDir = state;
    cfg.Interface = interface;
    orvix::Engine engine;
    std::string error;
    if (!engine.start(cfg, error)) {
        std::cerr << "tunnel-member: " << error << "\n";
        return 1;
    }
    const timespec pace{0, 200'000'000};
    std::map<std::string, std::string> paths;  // peer -> last path printed
    for (;;) {
        for (const std::string& line : engine.drainLog()) std::cout << line << "\n";
        for (const orvix::PeerStatus& peer : engine.status().Peers) {
            std::string& shown = paths[peer.MAC];
            if (peer.Path != shown) std::cout << "path " << peer.MAC << " " << peer.Path << "\n";
            shown = peer.Path;
        }
        std::cout.flush();
        if (!engine.running()) return 1;
        if (sigtimedwait(&stopSignals, nullptr, &pace) > 0) break;
    }
    engine.stop();
    for (const std::string& line : engine.drainLog()) std::cout << line << "\n";
    return 0;
}
