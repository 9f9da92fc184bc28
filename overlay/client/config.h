// The client configuration record, its key = value file, and the device's
// identity on disk: the device id (from the hardware serial, else sealed in
// device.id), the X25519 identity sealed in identity.key, and the machine
// texts they rest on. Sealed files open only on the machine that wrote them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvix {

// One known network: a display name and the network key text exactly as
// entered.
struct Network {
    std::string Name;
    std::string Key;
};

struct Config {
    std::vector<Network> Networks;  // in the order added or read
    std::int32_t Active = 0;        // index into Networks of the network to join
    std::string Server;             // set by validate: coordinator "a.b.c.d:3457"
    std::uint32_t NetworkID = 0;    // set by validate: network id of the key
    std::string Secret;             // set by validate: the key's password
    bool LegacyNetworkID = false;   // the file held an obsolete single-network setting
    std::string DeviceName;         // empty: the computer name
    std::string Interface = "ORVIX";
    std::int32_t MTU = 0;           // above 0 replaces the coordinator's value
    std::string StateDir;           // empty: defaultDir()

    // --- record and validation ---

    // Derives Server, NetworkID and Secret from the active network's key
    // (an out-of-range Active becomes 0). False with a text for the user
    // when there is no network, the key does not decode, or Interface is
    // empty; error is untouched on success.
    bool validate(std::string& error);

    // The per-user state directory, $XDG_DATA_HOME (else $HOME/.local/share)
    // plus "/Tarvex"; empty when neither is set. Not created here.
    static std::string defaultDir();

    // Appends a network with a one-line name (empty: "Network <n>") and the
    // key text unchanged, and makes it active. False with "the key is not
    // valid" (record unchanged) when the key does not decode.
    bool addNetwork(std::string_view name, std::string_view key, std::string& error);

    // Erases one network and keeps Active on a valid entry; a bad index
    // changes nothing.
    void removeNetwork(std::int32_t index);

    // Six bullet characters, shown in logs in place of the secret.
    std::string maskSecret() const;

    // The state directory in use: StateDir, else defaultDir().
    std::string stateDirectory() const;

    // --- configuration file (orvix.conf) ---

    // defaultDir() joined with "orvix.conf".
    static std::string defaultPath();
    // The state directory in use joined with "orvix.conf".
    std::string configPath() const;
    // The record in the file at path; a missing or unreadable file gives the
    // defaults (StateDir = defaultDir()). Never fails.
    static Config loadFrom(const std::string& path);
    // The record that a file holding text reads as (an empty text reads as
    // an empty file). Never fails.
    static Config loadFromText(std::string_view text);
    // The record of the default file, or of the file in the state directory
    // that the default file names (keeping the default file's StateDir).
    static Config load();
    // Writes the user-held settings to configPath(), atomically. False when
    // the file cannot be written or a value would break its line (a key,
    // interface or state directory holding a line break).
    bool save() const;
    // The file text that save() writes; false when a value would break its
    // line (text is then unchanged).
    bool toText(std::string& text) const;

    // --- device id (device.id) ---

    // The device id: derived from the hardware serial when there is one,
    // else the random id sealed in device.id, made on first use. Clears both
    // texts; error is non-empty exactly when the result is 0; notice, for
    // the log, may be set either way. An existing file that cannot be read
    // is an error and is left in place.
    std::uint64_t loadOrCreateDeviceId(std::string& notice, std::string& error) const;
    // The state directory joined with "device.id".
    std::string deviceIdPath() const;

    // --- identity (identity.key) ---

    // The X25519 identity pair sealed in identity.key, made and stored when
    // the file is missing or does not open. True when the arrays hold a
    // valid, stored pair; false with error set otherwise (error is not
    // cleared on entry). After a false result the arrays may hold a pair
    // that was made but not stored. An existing file that cannot be read is
    // an error and is left in place.
    bool loadOrCreateIdentity(std::array<std::uint8_t, 32>& privateKey,
                              std::array<std::uint8_t, 32>& publicKey, std::string& error) const;
    // The state directory joined with "identity.key".
    std::string identityPath() const;

    // --- machine ---

    // The hardware serial sent to the coordinator: the baseboard serial from
    // the SMBIOS table, else the system UUID, else a keyed hash of the
    // machine id (the id itself never leaves the machine); empty when none.
    // Placeholder serials are refused.
    static std::string hardwareSerial();
};

// The machine id: the 32 hex characters of /etc/machine-id (else
// /var/lib/dbus/machine-id) without the line end; empty when neither holds
// one. Local key derivations (the key blob) use it as it stands.
std::string machineId();

// The text that binds the sealed files to this machine: the machine id or
// else the computer name, each behind a prefix naming its source; empty
// when neither is available. It never leaves the machine.
std::string machineFingerprint();

}  // namespace orvix
