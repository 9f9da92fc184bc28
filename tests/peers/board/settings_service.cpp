/*
 * Answers the station's settings, reboot and update messages from one State, guarded by its mutex.
 * answer() reads the four-byte tag, replies while it holds the lock, and hands any restart to the
 * worker thread through restartWanted and wake. The worker silences the board, waits, sets the new
 * version and lets the board speak again. The answerer and the worker each share ownership of
 * State, so a control service that still calls the answerer after this object is gone finds valid
 * memory and gets false.
 */
#include "tests/peers/board/settings_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

namespace orvix::test {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMaxTimeout = 3600;

enum class Phase { Idle, Checking, Downloading, Verifying, Installing, Restarting, Failed };

json parsedOrEmpty(const std::string& text) {
    // With exceptions off, bad JSON yields a discarded value, which is not an object and so
    // becomes {}.
    json doc = json::parse(text, nullptr, false);
    return doc.is_object() ? doc : json::object();
}

bool listHolds(const json& list, const json& value) {
    return list.is_array() && std::find(list.begin(), list.end(), value) != list.end();
}

// The board's names of the two formats the station writes as media types.
std::string formatCode(const std::string& videoFormat) {
    if (videoFormat == "image/jpeg") return "MJPG";
    if (videoFormat == "video/x-raw") return "YUYV";
    return videoFormat;
}

// The result points into the list, so it is valid only while that document lives; null when
// nothing matches.
const json* findBy(const json& list, const char* key, const json& value) {
    if (!list.is_array()) return nullptr;
    for (const json& e : list)
        if (e.is_object() && e.contains(key) && e[key] == value) return &e;
    return nullptr;
}

}  // namespace

struct SettingsService::State {
    explicit State(TestBoard& b) : board(b) {}

    TestBoard& board;
    mutable std::mutex mu;
    std::condition_variable wake;
    // Cleared by the destructor; from then on answer() declines each message.
    bool attached = true;
    bool stopping = false;
    std::string options = defaultOptions();
    std::string settings = defaultSettings("1.0.0");
    std::string rescanResult;
    std::string version = "1.0.0";
    int maxBitrate = 8000;
    std::set<std::string> ignored;
    BoardUpdatePlan plan;
    Phase phase = Phase::Idle;
    int downloadStep = 0;
    std::chrono::milliseconds silence{4000};
    bool hold = false;
    // A flag, not a count: two requests made before the worker takes the first cause one restart.
    bool restartWanted = false;
    // Reset by restart(), so an earlier release does not cut the next silence short.
    bool released = false;
    bool isSilent = false;
    int restarts = 0;
    // A version the board runs once it has restarted.
    std::string versionAfterRestart;
    std::vector<std::string> refusals;

    bool answer(const Bytes& message, const ControlService::Reply& reply);
    // Why the board would not store this settings text; empty when it would.
    std::string settingsProblem(const std::string& text) const;
    // Not a plain read: each call also moves the update to its next phase.
    json updateStatus();
    void restart(const std::string& nextVersion);
};

// Called with mu held, as it reads options and maxBitrate. Key names, types and presence are
// checked first, because the later conversions to string and int would throw on a value of another
// type.
std::string SettingsService::State::settingsProblem(const std::string& text) const {
    const json doc = json::parse(text, nullptr, false);
    if (!doc.is_object()) return "settings are not a JSON object";
    const json opts = parsedOrEmpty(options);
    static const std::set<std::string> strings = {"mode", "protocol", "serial_port", "video_device", "video_format"};
    static const std::set<std::string> integers = {"baud_rate", "packet_rate", "rtp_width", "rtp_height",
                                                   "rtp_fps", "rtp_bitrate", "failsafe_timeout",
                                                   "failsafe_joystick_timeout"};
    static const std::set<std::string> flags = {"failsafe_enabled", "failsafe_joystick_enabled", "wifi_ap_enabled"};
    // "version" is in none of the three sets, so a document that carries it is refused; answer()
    // adds it when storing.
    for (const auto& [key, value] : doc.items()) {
        if (strings.count(key)) {
            if (!value.is_string()) return key + " is not a string";
        } else if (integers.count(key)) {
            if (!value.is_number_integer()) return key + " is not an integer";
        } else if (flags.count(key)) {
            if (!value.is_boolean()) return key + " is not a boolean";
        } else {
            return "unknown key " + key;
        }
    }
    for (const auto* names : {&strings, &integers, &flags})
        for (const std::string& key : *names)
            if (!doc.contains(key)) return "missing " + key;

    const std::string protocol = doc["protocol"];
    if (!listHolds(opts["protocols"], protocol)) return "protocol " + protocol + " is not offered";
    if (!listHolds(opts["modes"], doc["mode"])) return "mode " + doc["mode"].get<std::string>() + " is not offered";
    if (!listHolds(opts["serial_ports"], doc["serial_port"])) return "no serial port " + doc["serial_port"].get<std::string>();
    const int baud = doc["baud_rate"];
    // sbus and mavlink have fixed rates, whatever the options list; other protocols use the list.
    // So 100000 suits sbus though the default options do not offer it, and crsf takes 400000 from
    // them.
    const bool baudOk = protocol == "sbus"      ? baud == 100000
                        : protocol == "mavlink" ? (baud == 57600 || baud == 115200)
                                                : listHolds(opts["baud_rates"], baud);
    if (!baudOk) return "baud rate " + std::to_string(baud) + " does not suit " + protocol;
    if (!listHolds(opts["packet_rates"], doc["packet_rate"])) return "packet rate is not offered";
    // Each choice narrows the next: device, format, resolution, frame rate. With the default
    // options, /dev/video0 with image/jpeg at 1920x1080 allows 30 fps, but 60 is refused although
    // 1280x720 has it.
    const json* device = findBy(opts["video_devices"], "path", doc["video_device"]);
    if (!device) return "no video device " + doc["video_device"].get<std::string>();
    const json* format = findBy((*device)["formats"], "format", formatCode(doc["video_format"]));
    if (!format) return "the camera has no format " + doc["video_format"].get<std::string>();
    const json* resolution = nullptr;
    // If a size is listed twice, the last entry's frame rates count.
    for (const json& r : (*format)["resolutions"])
        if (r.value("width", 0) == doc["rtp_width"] && r.value("height", 0) == doc["rtp_height"]) resolution = &r;
    if (!resolution) return "the format has no resolution " + std::to_string(doc["rtp_width"].get<int>()) + "x" +
                            std::to_string(doc["rtp_height"].get<int>());
    if (!listHolds((*resolution)["fps_list"], doc["rtp_fps"])) return "the resolution has no such frame rate";
    const int bitrate = doc["rtp_bitrate"];
    if (bitrate <= 0 || bitrate > maxBitrate)
        return "rtp_bitrate " + std::to_string(bitrate) + " is outside the encoder's 1.." + std::to_string(maxBitrate);
    for (const char* key : {"failsafe_timeout", "failsafe_joystick_timeout"}) {
        const int t = doc[key];
        if (t < 0 || t > kMaxTimeout) return std::string(key) + " " + std::to_string(t) + " is outside 0..3600";
    }
    return {};
}

// Reports the current phase, then steps on, so polls drive the update and not time. The default
// plan takes seven: checking, downloading with 1333333, 2666666 and 4000000 bytes, verifying,
// installing, restarting. Needs mu held.
json SettingsService::State::updateStatus() {
    switch (phase) {
    case Phase::Idle: return {{"phase", "idle"}, {"current", version}};
    case Phase::Checking: phase = Phase::Downloading; return {{"phase", "checking"}};
    case Phase::Downloading: {
        ++downloadStep;
        // At least one, which keeps the division below valid and gives one downloading answer even
        // for a plan of 0 steps.
        const int steps = std::max(1, plan.downloadSteps);
        const json status = {{"phase", "downloading"},
                             {"received", plan.total * static_cast<std::uint64_t>(downloadStep) / steps},
                             {"total", plan.total}};
        // A planned failure shows only on the next poll, after the full size has been reported.
        if (downloadStep >= steps) phase = plan.failure.empty() ? Phase::Verifying : Phase::Failed;
        return status;
    }
    case Phase::Verifying: phase = Phase::Installing; return {{"phase", "verifying"}};
    case Phase::Installing: phase = Phase::Restarting; return {{"phase", "installing"}};
    // Back to idle before the restart, so the first poll after the silence reports "idle" with the
    // new version.
    case Phase::Restarting:
        phase = Phase::Idle;
        restart(plan.newVersion);
        return {{"phase", "restarting"}};
    // The error is reported once; the next poll says idle with the old version.
    case Phase::Failed: phase = Phase::Idle; return {{"phase", "error"}, {"error", plan.failure}};
    }
    return json::object();
}

// Only records the request, with mu held by the caller; the worker carries it out.
void SettingsService::State::restart(const std::string& nextVersion) {
    versionAfterRestart = nextVersion;
    restartWanted = true;
    released = false;
    wake.notify_all();
}

// False means the message is not for this service; true means it was taken, even if no reply went
// out.
bool SettingsService::State::answer(const Bytes& message, const ControlService::Reply& reply) {
    // Held until the reply has been passed on, so the worker cannot start the silence before
    // "RBTO" or the "restarting" status is handed over.
    std::lock_guard<std::mutex> lock(mu);
    if (!attached || message.size() < 4) return false;
    const std::string tag(message.begin(), message.begin() + 4);
    const std::string payload(message.begin() + 4, message.end());
    const auto send = [&](const std::string& text) { reply(textBytes(text)); };
    static const std::set<std::string> own = {"GETO", "GETS", "SETS", "RSCN", "REBT", "UPDT", "UPST"};
    if (!own.count(tag)) return false;
    if (ignored.count(tag)) return true;
    if (tag == "GETO") {
        send("OPTS" + options);
    } else if (tag == "GETS") {
        send("SETS" + settings);
    } else if (tag == "SETS") {
        const std::string problem = settingsProblem(payload);
        if (!problem.empty()) {
            refusals.push_back(problem);
            send("SETX" + problem);
            return true;
        }
        // Cannot throw, as settingsProblem() has parsed the same text. The stored text has its
        // keys in alphabetical order, since this json type sorts them.
        json stored = json::parse(payload);
        stored["version"] = version;
        settings = stored.dump();
        send("SETO");
    } else if (tag == "RSCN") {
        // The result is used up here; a second "RSCN" answers with the same options again.
        if (!rescanResult.empty()) options = std::exchange(rescanResult, std::string());
        send("OPTS" + options);
    } else if (tag == "REBT") {
        send("RBTO");
        // Same version, so a reboot changes nothing but the silence and the restart count.
        restart(version);
    } else if (tag == "UPDT") {
        if (!plan.refusal.empty()) {
            send("UPDX" + plan.refusal);
            return true;
        }
        // Also starts over an update that is already under way.
        phase = Phase::Checking;
        downloadStep = 0;
        send("UPDR");
    } else if (tag == "UPST") {
        send("UPSP" + updateStatus().dump());
    }
    return true;
}

SettingsService::SettingsService(TestBoard& board) : state_(std::make_shared<State>(board)) {
    // Reboots run here: the board's own methods cannot be called from its
    // handler, which holds the board's lock.
    worker_ = std::thread([s = state_] {
        std::unique_lock<std::mutex> lock(s->mu);
        while (!s->stopping) {
            // The predicate also catches a request made while the worker was busy with the
            // previous silence.
            s->wake.wait(lock, [&] { return s->stopping || s->restartWanted; });
            if (s->stopping) break;
            s->restartWanted = false;
            s->isSilent = true;
            ++s->restarts;
            // mu is dropped around the board call: a handler that holds the board's lock may be
            // waiting for mu in answer(), and holding both here could deadlock.
            lock.unlock();
            s->board.setSilent(true);
            lock.lock();
            // The time counts from when the board has gone silent.
            const auto until = Clock::now() + s->silence;
            const auto over = [&] { return s->stopping || s->released || (!s->hold && Clock::now() >= until); };
            // A held silence has no deadline; releaseSilence() or the destructor ends it.
            if (s->hold) {
                s->wake.wait(lock, over);
            } else {
                s->wake.wait_until(lock, until, over);
            }
            // Set before the board speaks again, so its first answers already carry the new
            // version.
            s->version = s->versionAfterRestart;
            json doc = parsedOrEmpty(s->settings);
            // Text that is not a JSON object stays as it was set.
            if (!doc.empty()) {
                doc["version"] = s->version;
                s->settings = doc.dump();
            }
            lock.unlock();
            s->board.setSilent(false);
            lock.lock();
            // Cleared last, so once silent() turns false the board has already been told to speak.
            s->isSilent = false;
        }
    });
}

SettingsService::~SettingsService() {
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->attached = false;
        state_->stopping = true;
    }
    // The lock is released before the join, since the worker needs it to finish. The join also
    // ensures the worker no longer uses the board once the service is gone.
    state_->wake.notify_all();
    worker_.join();
}

void SettingsService::attachTo(ControlService& control) {
    control.addAnswerer([s = state_](std::uint64_t, const Bytes& message, const ControlService::Reply& reply) {
        return s->answer(message, reply);
    });
}

std::string SettingsService::defaultOptions() {
    // fps is a vector so that a single rate, as in {30}, still becomes a JSON array.
    const auto resolution = [](int w, int h, std::vector<int> fps) {
        return json{{"width", w}, {"height", h}, {"fps_list", fps}};
    };
    json usb = {{"path", "/dev/video0"},
                {"name", "USB Camera"},
                {"formats",
                 {{{"format", "MJPG"},
                   {"description", "Motion-JPEG"},
                   {"resolutions", {resolution(1280, 720, {30, 60}), resolution(1920, 1080, {30})}}},
                  {{"format", "YUYV"}, {"description", ""}, {"resolutions", {resolution(640, 480, {15, 30})}}}}}};
    json csi = {{"path", "/dev/video2"},
                {"name", "CSI Camera"},
                {"formats",
                 {{{"format", "H264"},
                   {"description", "H.264"},
                   {"resolutions", {resolution(1280, 720, {30, 60, 90})}}}}}};
    nlohmann::ordered_json doc;
    doc["modes"] = {"tx", "fc"};
    doc["protocols"] = {"crsf", "sbus", "mavlink"};
    doc["serial_ports"] = {"/dev/ttyAMA0", "/dev/ttyUSB0"};
    // For protocols other than sbus and mavlink, whose rates settingsProblem() fixes itself.
    doc["baud_rates"] = {115200, 400000, 921600};
    doc["packet_rates"] = {50, 150, 250, 500};
    doc["video_devices"] = {usb, csi};
    return doc.dump();
}

std::string SettingsService::defaultSettings(const std::string& version) {
    // The control service's document in its key order, with what the
    // default options offer for the radio link.
    auto doc = nlohmann::ordered_json::parse(ControlService::settingsDocument(2500));
    doc["version"] = version;
    doc["mode"] = "tx";
    doc["protocol"] = "crsf";
    doc["baud_rate"] = 400000;
    doc["packet_rate"] = 150;
    doc["wifi_ap_enabled"] = true;
    return doc.dump();
}

// Settings already stored are not checked against the new options; only later "SETS" messages are.
void SettingsService::setOptionsDocument(std::string json) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->options = std::move(json);
}

void SettingsService::setSettingsDocument(std::string json) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->settings = std::move(json);
}

std::string SettingsService::settingsDocument() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->settings;
}

// An empty text means the next "RSCN" finds no change.
void SettingsService::setRescanResult(std::string json) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->rescanResult = std::move(json);
}

void SettingsService::setMaxBitrate(int kbps) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->maxBitrate = kbps;
}

// Matters only for the seven tags that answer() knows; others are declined before this set is
// looked at.
void SettingsService::setIgnored(const std::string& tag, bool ignored) {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (ignored) {
        state_->ignored.insert(tag);
    } else {
        state_->ignored.erase(tag);
    }
}

// Takes effect on an update in progress too, as each poll reads the plan; the phase and step stay.
void SettingsService::setUpdatePlan(BoardUpdatePlan plan) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->plan = std::move(plan);
}

// A timed silence already counting keeps its old end.
void SettingsService::setSilence(std::chrono::milliseconds duration, bool hold) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->silence = duration;
    state_->hold = hold;
}

// Has no effect on a restart requested later, because restart() clears the flag.
void SettingsService::releaseSilence() {
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->released = true;
    }
    state_->wake.notify_all();
}

bool SettingsService::silent() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->isSilent;
}

// Counted as a silence begins, so it rises before version() changes.
int SettingsService::restarts() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->restarts;
}

std::string SettingsService::version() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->version;
}

std::vector<std::string> SettingsService::refusals() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->refusals;
}

}  // namespace orvix::test
