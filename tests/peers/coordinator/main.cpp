// test-coordinator: runs the test coordinator by hand or for a local demo
// network until interrupted.
//
//   test-coordinator [--bind ADDRESS] [--password HEX8 | --key KEYTEXT]
//                    [--devices FILE] [--cidr CIDR] [--interval SECONDS]
//
// Without --bind it takes a free loopback address 127.0.A.B; --key takes
// the address and the password from a network key. The device file lists
// extra directory entries, one a line: "MAC NAME PLATFORM [SERIAL]",
// separated by white space; blank lines and lines starting with '#' are
// skipped.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "overlay/protocol/ids.h"
#include "overlay/protocol/secretkey.h"
#include "tests/peers/coordinator/test_coordinator.h"

namespace {

using orvix::DeviceInfo;

// Returns the exit status 2 for main to pass on, also for --help, which gives an empty reason.
int usage(const std::string& why) {
    if (!why.empty()) std::cerr << "test-coordinator: " << why << "\n";
    std::cerr << "usage: test-coordinator [--bind ADDRESS] [--password HEX8 | --key KEYTEXT]\n"
                 "                        [--devices FILE] [--cidr CIDR] [--interval SECONDS]\n";
    return 2;
}

// Appends to out line by line and stops at the first bad line. Entries read before that line stay
// in out, so a caller must not use the list after false; main exits instead.
bool readDevices(const std::string& path, std::vector<DeviceInfo>& out, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot open the device file " + path;
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::istringstream fields(line);
        std::string mac, name, platform, serial;
        // A blank line yields no first field. The test looks at the first field and not the first
        // column, so an indented '#' line is skipped too.
        if (!(fields >> mac) || mac[0] == '#') continue;
        bool ok = false;
        DeviceInfo d;
        d.MAC = orvix::parseMac(mac, &ok);
        if (!ok || d.MAC == 0 || !(fields >> name >> platform)) {
            error = path + ":" + std::to_string(number) +
                    ": expected \"MAC NAME PLATFORM [SERIAL]\" with a non-zero MAC";
            return false;
        }
        // The serial is optional: when the line has ended, the read fails and the string stays
        // empty.
        fields >> serial;
        d.Name = name;
        d.Platform = platform;
        d.Serial = serial;
        // Listed devices show as online although no client stands behind them.
        d.Online = 1;
        out.push_back(std::move(d));
    }
    return true;
}

}  // namespace

// Exits with 0 after a stop signal, 1 when the device file or the start fails, and 2 for bad
// arguments or settings the coordinator refuses.
int main(int argc, char** argv) {
    orvix::test::CoordinatorSettings settings;
    std::string bind, key, devicesPath;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") return usage("");
        // Every flag past this point takes a value, so even an unknown flag at the end is reported
        // as missing one. A repeated flag keeps its last value.
        if (i + 1 >= argc) return usage("missing value after " + flag);
        std::string value = argv[++i];
        if (flag == "--bind") bind = value;
        else if (flag == "--password") settings.password = value;
        else if (flag == "--key") key = value;
        else if (flag == "--devices") devicesPath = value;
        else if (flag == "--cidr") settings.cidr = value;
        else if (flag == "--interval") {
            int seconds = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
            // The end check refuses trailing text: "30s" parses as 30 but stops at the 's'. The
            // upper limit is what the one-byte interval field can hold.
            if (ec != std::errc() || end != value.data() + value.size() || seconds < 1 ||
                seconds > 255)
                return usage("the interval must be 1 to 255 seconds");
            settings.heartbeatIntervalSec = static_cast<std::uint8_t>(seconds);
        } else return usage("unknown flag " + flag);
    }
    if (!key.empty()) {
        if (!settings.password.empty()) return usage("give --password or --key, not both");
        orvix::SecretKey decoded;
        std::string error;
        if (!orvix::decodeSecretKey(key, decoded, error)) return usage("bad network key: " + error);
        settings.password = decoded.Password;
        // An explicit --bind wins over the address inside the key.
        if (bind.empty()) bind = decoded.Address;
    }
    std::vector<DeviceInfo> devices;
    std::string error;
    if (!devicesPath.empty() && !readDevices(devicesPath, devices, error)) {
        std::cerr << "test-coordinator: " << error << "\n";
        return 1;
    }

    // Block the stop signals before the coordinator thread exists, so that
    // only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A new thread inherits the signal mask of its creator, which carries the block over to the
    // coordinator thread.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::unique_ptr<orvix::test::TestCoordinator> made;
    try {
        made = std::make_unique<orvix::test::TestCoordinator>(settings);
    } catch (const std::runtime_error& e) {
        // The constructor throws for a password the key text cannot carry or a bad CIDR, both of
        // which come from the command line.
        return usage(e.what());
    }
    orvix::test::TestCoordinator& coordinator = *made;
    for (const auto& d : devices) coordinator.addDevice(d);
    bool started = bind.empty() ? coordinator.start(error) : coordinator.start(bind, error);
    if (!started) {
        std::cerr << "test-coordinator: " << error << "\n";
        return 1;
    }
    // The flush at the end matters when output goes to a pipe, because the process now blocks
    // until a signal comes.
    std::cout << "coordinator " << coordinator.address() << ":" << orvix::CoordinatorPort
              << " network key " << coordinator.networkKey() << std::endl;
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // Stopping joins the thread, so the counts read next are final.
    coordinator.stop();
    auto n = coordinator.counts();
    std::cout << "stopped: registrations=" << n.registrations << " heartbeats=" << n.heartbeats
              << " directories=" << n.directories << " byes=" << n.byes << std::endl;
    return 0;
}
