/*
 * Turns the active network's key into connection settings and edits the list of networks.
 * addNetwork runs the same decoding as validate, so a key that cannot be decoded is refused on
 * entry. Adding or removing a network does not touch Server, NetworkID or Secret; they keep their
 * former values until validate runs again.
 */
#include "overlay/client/config.h"

#include <cstdlib>

#include "overlay/client/file_io.h"
#include "overlay/client/text.h"
#include "overlay/protocol/keys.h"
#include "overlay/protocol/secretkey.h"

namespace orvix {
namespace {

constexpr std::string_view kStateFolder = "Tarvex";

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace

bool Config::validate(std::string& error) {
    if (Networks.empty()) {
        error = "no network has been added yet";
        return false;
    }
    // Must follow the empty check: index 0 is a valid repair only when there is at least one
    // network.
    if (Active < 0 || static_cast<std::size_t>(Active) >= Networks.size()) Active = 0;
    SecretKey key;
    std::string decodeError;
    if (!decodeSecretKey(Networks[static_cast<std::size_t>(Active)].Key, key, decodeError)) {
        error =
            "the key is not valid — add the network again with a fresh key from the web panel";
        return false;
    }
    // These three are filled before Interface is checked, so they are already set when an empty
    // interface makes the result false.
    Server = key.dialAddress();
    NetworkID = deriveNetworkId(key.Password);
    Secret = key.Password;
    if (Interface.empty()) {
        error = "interface is required";
        return false;
    }
    return true;
}

std::string Config::defaultDir() {
    // The XDG rules: a relative XDG_DATA_HOME is invalid and ignored.
    std::string base = environment("XDG_DATA_HOME");
    // The empty test comes first because front() needs at least one character. With
    // XDG_DATA_HOME=data and HOME=/home/u the base is /home/u/.local/share.
    if (base.empty() || base.front() != '/') {
        const std::string home = environment("HOME");
        if (home.empty()) return {};
        base = joinPath(home, ".local/share");
    }
    return joinPath(base, kStateFolder);
}

bool Config::addNetwork(std::string_view name, std::string_view key, std::string& error) {
    // Decoded only as a test; the record keeps the key text, and validate decodes it again.
    SecretKey decoded;
    std::string decodeError;
    if (!decodeSecretKey(key, decoded, decodeError)) {
        error = "the key is not valid";
        return false;
    }
    std::string clean = sanitizeLine(name);
    if (clean.empty()) clean = "Network " + std::to_string(Networks.size() + 1);
    Networks.push_back({std::move(clean), std::string(key)});
    Active = static_cast<std::int32_t>(Networks.size() - 1);
    return true;
}

void Config::removeNetwork(std::int32_t index) {
    if (index < 0 || static_cast<std::size_t>(index) >= Networks.size()) return;
    Networks.erase(Networks.begin() + index);
    const auto count = static_cast<std::int32_t>(Networks.size());
    // With three networks and Active 1, removing 0 makes Active 0, still the same network, while
    // removing 1 leaves Active 1, now the entry that followed. With Active 2, any removal makes it
    // 1, the new last index.
    if (count == 0) {
        Active = 0;
    } else if (Active >= count) {
        Active = count - 1;
    } else if (index < Active) {
        --Active;
    }
}

std::string Config::maskSecret() const {
    std::string out;
    // The count is fixed, so the output tells neither the length of the secret nor whether one is
    // set.
    for (int i = 0; i < 6; ++i) out += "\u2022";
    return out;
}

std::string Config::stateDirectory() const { return StateDir.empty() ? defaultDir() : StateDir; }

}  // namespace orvix
