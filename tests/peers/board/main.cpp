// test-board: runs the test board by hand or for a local demo network until
// interrupted.
//
//   test-board (--key KEYTEXT | --keyfile PATH) --serial SERIAL [--name NAME]
//              [--ssh HOST:PORT] [--bind ADDRESS] [--no-identity] [--no-echo]
//
// A key file keeps the key out of the process list. The key names the coordinator (port 3457) and the network password; the
// serial gives the board its device id. With --ssh, SSH channels from the
// ground station or the console are joined to that TCP service. The board
// answers the ground station's control messages with its control service.
#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "overlay/protocol/ids.h"
#include "tests/peers/board/control_service.h"
#include "tests/peers/board/test_board.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }

int usage(const std::string& why) {
    if (!why.empty()) std::cerr << "test-board: " << why << "\n";
    std::cerr << "usage: test-board (--key KEYTEXT | --keyfile PATH) --serial SERIAL [--name NAME]\n"
                 "                  [--ssh HOST:PORT] [--bind ADDRESS] [--no-identity] [--no-echo]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    orvix::test::BoardSettings settings;
    settings.name = "test-board";
    // Nothing reads the record here.
    settings.recordLimit = 0;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") return usage("");
        if (flag == "--no-identity") {
            settings.withIdentity = false;
            continue;
        }
        if (flag == "--no-echo") {
            settings.echo = false;
            continue;
        }
        if (i + 1 >= argc) return usage("missing value after " + flag);
        std::string value = argv[++i];
        if (flag == "--key") {
            settings.networkKey = value;
        } else if (flag == "--keyfile") {
            std::ifstream in(value);
            if (!in) return usage("cannot read " + value);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The key text ends at the line's end.
            settings.networkKey = text.substr(0, text.find_first_of("\r\n"));
        }
        else if (flag == "--serial") settings.serial = value;
        else if (flag == "--name") settings.name = value;
        else if (flag == "--ssh") settings.sshTarget = value;
        else if (flag == "--bind") settings.bindAddress = value;
        else return usage("unknown flag " + flag);
    }
    if (settings.networkKey.empty()) return usage("--key or --keyfile is required");
    if (settings.serial.empty()) return usage("--serial is required");

    orvix::test::ControlService control;
    orvix::test::TestBoard board(settings);
    control.attachTo(board);
    std::string error;
    if (!board.start(error)) {
        std::cerr << "test-board: " << error << "\n";
        return 1;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::cout << "test-board " << orvix::formatMac(board.deviceId()) << " on "
              << board.endpoint().toString() << (settings.sshTarget.empty() ? "" : " ssh -> " + settings.sshTarget)
              << std::endl;
    bool wasRegistered = false;
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        bool now = board.registered();
        if (now != wasRegistered) {
            std::cout << (now ? "registered" : "registration lost, retrying") << std::endl;
            wasRegistered = now;
        }
    }
    board.stop();
    return 0;
}
