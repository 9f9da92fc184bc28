/*
 * Turns the engine's snapshot into the JSON answer of the status endpoint. BuildStatus copies the
 * snapshot's fields into an ordered object, whose keys stay in the order they are assigned, and
 * statusBody then serialises such an object into the text that is sent. rfc3339Utc stands apart
 * and formats a Unix time. The functions share no state.
 */
#include "console/status.h"

#include <ctime>

namespace orvix::console {

nlohmann::ordered_json BuildStatus(const EngineStatus& s, const StatusExtras& extras) {
    using nlohmann::ordered_json;
    ordered_json doc;
    doc["connected"] = s.Connected;
    doc["server"] = s.Server;
    doc["network_id"] = s.NetworkID;
    doc["mac"] = s.MAC;
    doc["device_id"] = s.MAC;
    // Both arms are wrapped in ordered_json because the conditional needs one common type. An
    // empty list would otherwise be written as [], not null.
    doc["ips"] = s.IPs.empty() ? ordered_json(nullptr) : ordered_json(s.IPs);
    doc["cidr"] = s.CIDR;
    doc["dns"] = s.DNS;
    doc["mtu"] = s.MTU;
    doc["public_endpoint"] = s.PublicEp;
    doc["last_server_contact"] = s.LastContact;
    doc["bytes_in"] = s.BytesIn;
    doc["bytes_out"] = s.BytesOut;
    doc["packets_in"] = s.PacketsIn;
    doc["packets_out"] = s.PacketsOut;
    doc["relay_enabled"] = s.RelayOn;
    doc["label"] = s.Label;
    doc["version"] = kStatusVersion;
    doc["started_at"] = extras.startedAt;
    if (s.Peers.empty()) {
        doc["peers"] = nullptr;
    } else {
        ordered_json peers = ordered_json::array();
        for (const PeerStatus& p : s.Peers) {
            ordered_json row;
            row["mac"] = p.MAC;
            row["name"] = p.Name;
            row["os"] = p.OS;
            row["ips"] = p.IPs;
            row["endpoint"] = p.Endpoint;
            row["path"] = p.Path;
            row["established"] = p.Established;
            row["last_recv"] = p.LastRecv;
            row["bytes_sent"] = p.BytesSent;
            row["bytes_recv"] = p.BytesRecv;
            row["packets_sent"] = p.PktsSent;
            row["packets_recv"] = p.PktsRecv;
            row["relay_packets"] = p.RelayPkts;
            // The row is moved, so its strings are not copied a second time; the next pass builds
            // a new one.
            peers.push_back(std::move(row));
        }
        doc["peers"] = std::move(peers);
    }
    return doc;
}

std::string statusBody(const nlohmann::ordered_json& document) {
    // Invalid UTF-8 from the network must not make the dump throw.
    const std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    // The 16 spare bytes cover the line end and a few escapes. Each escape grows one byte to six,
    // and the string still grows by itself when there are more.
    out.reserve(text.size() + 16);
    // These characters can only stand inside strings of the dump, where
    // their escapes mean the same.
    for (char c : text) {
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        else out += c;
    }
    out += '\n';
    return out;
}

// 0 gives 1970-01-01T00:00:00Z and 86400 gives 1970-01-02T00:00:00Z.
std::string rfc3339Utc(long long unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm utc{};
    // gmtime_r fills the caller's struct, so calls from several tasks do not share the static
    // buffer of gmtime.
    gmtime_r(&t, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buf;
}

}  // namespace orvix::console
