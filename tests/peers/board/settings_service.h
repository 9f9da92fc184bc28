// The board's own settings, reboot and software update as a board's
// software answers them on the control stream, plugged into a
// ControlService with addAnswerer:
// - "GETO" is answered with "OPTS" and the options document (the choices
//   the board offers), "GETS" with "SETS" and the settings document;
// - "SETS" from the station is checked the way a board checks it (exactly
//   the settings keys, each of its type, every choice among those offered,
//   the bitrate within the encoder's limit, the time-outs within 0..3600 s)
//   and stored ("SETO"), or refused with "SETX" and the reason;
// - "RSCN" looks for video devices again and answers "OPTS";
// - "REBT" is accepted ("RBTO"), then the board reboots: it falls silent
//   (nothing in, nothing out, heartbeats included) and comes back;
// - "UPDT" starts a fake software update ("UPDR", or "UPDX" and a reason);
//   each "UPST" is answered with "UPSP" and the update's state, which moves
//   on by one step per poll: checking, downloading (in steps, with the
//   bytes received), verifying, installing, restarting; the board then
//   restarts (silent as for a reboot) and comes back with the new version,
//   reported as phase "idle" with "current".
// Written from the message definitions with nlohmann_json, so that the
// board checks what the station sends instead of agreeing with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "tests/peers/board/control_service.h"
#include "tests/peers/board/test_board.h"

namespace orvix::test {

// What the board's software update does.
struct BoardUpdatePlan {
    std::string newVersion = "1.1.0";
    // The package's size in bytes and the "downloading" answers it takes.
    std::uint64_t total = 4'000'000;
    int downloadSteps = 3;
    // Not empty: "UPDT" is refused with this text.
    std::string refusal;
    // Not empty: after the download the update fails with this text.
    std::string failure;
};

class SettingsService {
public:
    // Keeps the board to make it silent while it reboots; the service must
    // not outlive it. Starts with defaultOptions and defaultSettings("1.0.0").
    explicit SettingsService(TestBoard& board);
    // Ends a reboot in progress (the board speaks again) and stops
    // answering; the control service may keep calling the answerer.
    ~SettingsService();
    SettingsService(const SettingsService&) = delete;
    SettingsService& operator=(const SettingsService&) = delete;

    // Adds this service's answers to the board's control service.
    void attachTo(ControlService& control);

    // Two cameras (MJPG and YUYV on the first, H264 on the second), the
    // CRSF, SBUS and MAVLink protocols and their rates.
    static std::string defaultOptions();
    // Settings that the default options offer, with this version.
    static std::string defaultSettings(const std::string& version);

    // The options answered to "GETO" and "RSCN".
    void setOptionsDocument(std::string json);
    // The text answered after "SETS" to "GETS", as it stands (a test may
    // make it invalid JSON); stored settings replace it.
    void setSettingsDocument(std::string json);
    std::string settingsDocument() const;
    // The options that the next "RSCN" finds (they replace the current ones).
    void setRescanResult(std::string json);
    // The highest "rtp_bitrate" the encoder takes, kbit/s.
    void setMaxBitrate(int kbps);
    // Messages with this tag are received but never answered.
    void setIgnored(const std::string& tag, bool ignored);
    void setUpdatePlan(BoardUpdatePlan plan);
    // How long a reboot or restart keeps the board silent; with hold set it
    // stays silent until releaseSilence.
    void setSilence(std::chrono::milliseconds duration, bool hold);
    void releaseSilence();

    // Observations.
    bool silent() const;
    // Reboots and update restarts so far.
    int restarts() const;
    // The version the board runs now.
    std::string version() const;
    // The reasons of every "SETX" sent, oldest first.
    std::vector<std::string> refusals() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread worker_;
};

}  // namespace orvix::test
