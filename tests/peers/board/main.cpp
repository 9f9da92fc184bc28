// test-board: runs the test board by hand or for a local demo network until
// interrupted.
//
//   test-board (--key KEYTEXT | --keyfile PATH) --serial SERIAL [--name NAME]
//              [--ssh HOST:PORT] [--bind ADDRESS] [--no-identity] [--no-echo]
//              [--replies] [--video WIDTHxHEIGHT@FPS] [--mavlink]
//
// A key file keeps the key out of the process list. The key names the
// coordinator (port 3457) and the network password; the serial gives the
// board its device id. With --ssh, SSH channels from the ground station or
// the console are joined to that TCP service. The board answers the ground
// station's control messages with its control service, and its settings,
// reboot and software update with its settings service (a reboot keeps it
// silent for 4 s). --replies adds the answers to pings (CPU load and
// temperature) and to the detection switch, --video streams H.264 test video
// of that size and rate and --mavlink the telemetry of a vehicle flying a
// slow circle to the station that sent "TAKE", until it sends "FREE". With
// any of these, a line "served: ..." reports what was answered and sent
// whenever it changed (every 2 s at most).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <sstream>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "overlay/protocol/ids.h"
#include "tests/peers/board/control_service.h"
#include "tests/peers/board/settings_service.h"
#include "tests/peers/board/test_board.h"
#include "tests/peers/station_board/station_board.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }

int usage(const std::string& why) {
    if (!why.empty()) std::cerr << "test-board: " << why << "\n";
    std::cerr << "usage: test-board (--key KEYTEXT | --keyfile PATH) --serial SERIAL [--name NAME]\n"
                 "                  [--ssh HOST:PORT] [--bind ADDRESS] [--no-identity] [--no-echo]\n"
                 "                  [--replies] [--video WIDTHxHEIGHT@FPS] [--mavlink]\n";
    return 2;
}

// "1280x720@30" into the video settings.
bool parseVideo(const std::string& text, orvix::test::VideoSourceSettings& out) {
    int w = 0, h = 0, fps = 0;
    char x = 0, at = 0;
    std::istringstream in(text);
    if (!(in >> w >> x >> h >> at >> fps) || x != 'x' || at != '@' || !in.eof()) return false;
    if (w < 16 || h < 16 || w > 3840 || h > 2160 || fps < 1 || fps > 120) return false;
    // A moving ball on a dark sky: video that is plainly live, under a HUD
    // that stays legible.
    out.pattern = "ball";
    out.background = 0xff1d3a5c;
    out.width = w;
    out.height = h;
    out.fps = fps;
    out.keyInterval = fps;
    out.bitrateKbps = std::max(500, w * h * fps / 10000);
    return true;
}

std::string servedLine(const orvix::test::StationBoardCounts& c, std::optional<std::uint64_t> to) {
    std::ostringstream out;
    out << "served: pings=" << c.pingsAnswered << " rc=" << c.rcPackets << " video=" << c.videoPackets
        << " mavlink=" << c.mavlinkFrames << " taken-by=" << (to ? orvix::formatMac(*to) : std::string("none"));
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    orvix::test::BoardSettings settings;
    settings.name = "test-board";
    // Nothing reads the record here.
    settings.recordLimit = 0;
    orvix::test::StationBoardSettings services;
    services.replies = services.video = services.mavlink = false;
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
        if (flag == "--replies") {
            services.replies = true;
            continue;
        }
        if (flag == "--mavlink") {
            services.mavlink = true;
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
        else if (flag == "--video") {
            if (!parseVideo(value, services.videoSettings)) return usage("--video wants WIDTHxHEIGHT@FPS");
            services.video = true;
        }
        else return usage("unknown flag " + flag);
    }
    if (settings.networkKey.empty()) return usage("--key or --keyfile is required");
    if (settings.serial.empty()) return usage("--serial is required");

    orvix::test::ControlService control;
    orvix::test::TestBoard board(settings);
    orvix::test::SettingsService boardSettings(board);
    boardSettings.attachTo(control);
    if (services.mavlink) {
        // A board that sends MAVLink telemetry runs a MAVLink flight
        // controller; the station shows its HUD only for that protocol.
        auto doc = nlohmann::ordered_json::parse(boardSettings.settingsDocument());
        doc["protocol"] = "mavlink";
        doc["baud_rate"] = 115200;
        boardSettings.setSettingsDocument(doc.dump());
    }
    control.attachTo(board);
    const bool serving = services.replies || services.video || services.mavlink;
    std::unique_ptr<orvix::test::StationBoard> station;
    if (serving) station = std::make_unique<orvix::test::StationBoard>(board, control, services);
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
    std::string lastServed;
    auto lastReport = std::chrono::steady_clock::now();
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        bool now = board.registered();
        if (now != wasRegistered) {
            std::cout << (now ? "registered" : "registration lost, retrying") << std::endl;
            wasRegistered = now;
        }
        if (station && std::chrono::steady_clock::now() - lastReport >= std::chrono::seconds(2)) {
            lastReport = std::chrono::steady_clock::now();
            const std::string line = servedLine(station->counts(), control.takenBy());
            if (line != lastServed) std::cout << line << std::endl;
            lastServed = line;
        }
    }
    station.reset();
    board.stop();
    return 0;
}
