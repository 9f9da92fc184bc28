// The console's status document: the engine's snapshot and the console's
// own values as one JSON object with its keys in a fixed order.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "overlay/engine/engine.h"

namespace orvix::console {

inline constexpr const char* kStatusVersion = "1.0.0";

// The console's values that the snapshot does not carry.
struct StatusExtras {
    std::string startedAt;  // the engine's creation, RFC 3339 UTC
};

// The document: connected, server, network_id, mac, device_id, ips, cidr,
// dns, mtu, public_endpoint, last_server_contact, the four counters,
// relay_enabled, label, version, started_at, peers. Empty lists are null.
nlohmann::ordered_json BuildStatus(const EngineStatus& status, const StatusExtras& extras);

// The answer's body: the document with <, > and & written as \u escapes,
// and a line end.
std::string statusBody(const nlohmann::ordered_json& document);

// "%Y-%m-%dT%H:%M:%SZ" of a Unix time.
std::string rfc3339Utc(long long unixSeconds);

}  // namespace orvix::console
