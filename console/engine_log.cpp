/*
 * Splits the engine's drained text by how each line begins: showEngineLog asks isEngineWarning
 * about one line after another and picks the log call from the answer. A match is written at any
 * verbosity, while the rest passes through the verbose switch in logInfo. Nothing is kept between
 * calls, and lines come out in the order they were drained.
 */
#include "console/engine_log.h"

#include <string_view>

#include "console/log.h"

namespace orvix::console {
namespace {

// How the engine's fault lines begin. Lines that report normal progress
// ("registering ...", "coordinator pin: закреплён ...", "peers.known:
// закреплён ...") begin otherwise and stay informational.
constexpr std::string_view kWarningStarts[] = {
    "error: ",
    "register failed: ",
    "register-ok: hmac mismatch",
    "register-ok: not registering",
    "register-ok: replayed answer",
    "password root: ",
    "punch: old PunchInit refused",
    "peer table full",
    "coordinator rejected ",
    "coordinator root: x25519 failed",
    "coordinator pin: mismatch",
    "coordinator pin: нет своей пары",
    "coordinator pin: ответ без ключей",
    "coordinator pin: не удалось записать",
    "coordinator.known: не расшифровывается",
    "peers.known: не расшифровывается",
    "heartbeat-ack: decrypt failed",
    "no answer from coordinator",
    "udp read failed",
    "relay: ",
    "peer payload: ",
    "peer data: decrypt failed",
    "peer identity key changed",
    "punch tag mismatch",
    "punch без подтверждения",
    "p2p root fallback",
    "x25519 keypair generation failed",
    "managed route ignored",
    "add managed route: ",
    "config: network_id is obsolete",
};

}  // namespace

// The table has to follow the engine's wording: a fault line whose beginning is not listed is
// treated as progress and disappears unless verbose mode is on.
bool isEngineWarning(const std::string& line) {
    for (std::string_view start : kWarningStarts) {
        // compare clips the range to the line's own length, so a line shorter than the start is
        // simply unequal. "relay: lost" matches "relay: ", but "relay" alone and "x relay: lost"
        // do not.
        if (line.compare(0, start.size(), start) == 0) return true;
    }
    return false;
}

void showEngineLog(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        if (isEngineWarning(line)) logLine("⚠️ " + line);
        else logInfo(line);
    }
}

}  // namespace orvix::console
