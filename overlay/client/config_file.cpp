// orvix.conf: one "key = value" setting per line. Only the user-held
// settings are stored; the derived ones come from the key at validation.
#include <map>

#include "overlay/client/config.h"
#include "overlay/client/file_io.h"
#include "overlay/client/text.h"

namespace orvix {
namespace {

constexpr std::string_view kFileName = "orvix.conf";
constexpr std::string_view kNetworkPrefix = "network_";

// Setting names are matched in lower case. Only A to Z change, whatever the locale, and other
// bytes stay as they are.
std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return out;
}

std::string unquote(std::string value) {
    // The length test keeps a lone quote from counting as both ends. Only one pair is dropped, so
    // ""a"" gives "a".
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

// The values of these settings are not kept; the loader only records that one was present.
bool isObsoleteKey(const std::string& key) {
    return key == "server" || key == "secret" || key == "network" || key == "network_id" ||
           key == "coordinator" || key == "join_secret";
}

// The reader trims blanks around a value and drops one pair of matching
// quotes, so a value that would lose either is written inside one more pair
// of double quotes; every other value stands as it is.
std::string fileValue(const std::string& value) {
    if (value.empty()) return value;
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const bool wrapped = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                         value.back() == value.front();
    // A value "a" that carries its own quotes is written as ""a"", and the reader's unquote takes
    // off just the outer pair. A leading blank survives because trim meets the added quote first.
    if (blank(value.front()) || blank(value.back()) || wrapped) return '"' + value + '"';
    return value;
}

bool hasLineBreak(std::string_view value) {
    return value.find_first_of("\r\n") != std::string_view::npos;
}

// One "network_<N>_<field>" line into the numbered entries; a line that
// does not name a readable N of at least 1 is ignored.
void applyNetworkLine(const std::string& key, const std::string& value,
                      std::map<std::int32_t, Network>& numbered) {
    const std::string rest = key.substr(kNetworkPrefix.size());
    // For network_2_name the rest is 2_name, which splits into number 2 and field name.
    const auto underscore = rest.find('_');
    if (underscore == std::string::npos) return;
    std::int32_t n = 0;
    // Returns before the map is touched, since the lookup below would create an entry.
    if (!parseLeadingInt(rest.substr(0, underscore), n) || n < 1) return;
    // The first line naming N creates its entry, so name and key may come in either order; a
    // repeated line replaces the earlier value.
    Network& entry = numbered[n];
    const std::string field = rest.substr(underscore + 1);
    if (field == "name") {
        entry.Name = value;
    } else if (field == "key") {
        entry.Key = value;
    }
}

}  // namespace

std::string Config::defaultPath() { return joinPath(defaultDir(), kFileName); }

std::string Config::configPath() const { return joinPath(stateDirectory(), kFileName); }

Config Config::loadFrom(const std::string& path) {
    Bytes content;
    if (!readFile(path, content)) {
        Config cfg;
        cfg.StateDir = defaultDir();
        return cfg;
    }
    return loadFromText(std::string_view(reinterpret_cast<const char*>(content.data()),
                                         content.size()));
}

Config Config::loadFromText(std::string_view text) {
    Config cfg;
    std::map<std::int32_t, Network> numbered;
    bool haveActive = false;
    std::int32_t active = 1;
    std::size_t start = 0;
    // The condition includes text.size() so that a last line without a line end is handled too.
    // For "a=1" end is 3 and start becomes 4, which is past the size and ends the loop.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        // Only the first equals sign separates, so a value may contain more of them: k = ab==
        // reads as ab==.
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = lowerAscii(trim(std::string_view(line).substr(0, eq)));
        const std::string value = unquote(trim(std::string_view(line).substr(eq + 1)));

        // Has to come before the prefix test: network_id also begins with network_ and would be
        // dropped there as a line without a number, leaving the flag unset.
        if (isObsoleteKey(key)) {
            cfg.LegacyNetworkID = true;
        } else if (key == "active") {
            haveActive = true;
            // An unreadable number selects the first network instead of failing the load.
            if (!parseLeadingInt(value, active)) active = 1;
        } else if (key.compare(0, kNetworkPrefix.size(), kNetworkPrefix) == 0) {
            applyNetworkLine(key, value, numbered);
        } else if (key == "device_name" || key == "name") {
            cfg.DeviceName = value;
        } else if (key == "interface" || key == "ifname") {
            cfg.Interface = value;
        } else if (key == "mtu") {
            if (!parseLeadingInt(value, cfg.MTU)) cfg.MTU = 0;
        } else if (key == "state_dir") {
            cfg.StateDir = value;
        }
    }

    // The map yields its entries in ascending N and gaps close up: network_2 and network_7 become
    // indexes 0 and 1.
    for (auto& [n, entry] : numbered) cfg.Networks.push_back(std::move(entry));
    if (cfg.StateDir.empty()) cfg.StateDir = defaultDir();
    const auto count = static_cast<std::int32_t>(cfg.Networks.size());
    // The file counts from 1 and means the position after gaps have closed, not N. With only
    // network_2 and network_7 present, active = 2 selects network_7, stored as index 1.
    if (count == 0 || !haveActive || active < 1 || active > count) {
        cfg.Active = 0;
    } else {
        cfg.Active = active - 1;
    }
    return cfg;
}

Config Config::load() {
    const std::string defaultFile = defaultPath();
    Config fromDefault = loadFrom(defaultFile);
    // The default file may name another state directory, and the file there then takes over. This
    // is followed for one step only; a state_dir inside the second file does not lead on.
    const std::string handedOver = fromDefault.configPath();
    Bytes probe;
    // Probed separately because loadFrom answers a missing file with defaults, which would hide
    // the settings of the default file.
    if (handedOver == defaultFile || !readFile(handedOver, probe)) return fromDefault;
    Config result = loadFrom(handedOver);
    // Keeps a later save() writing to the file just loaded, even if that file names a different
    // directory.
    result.StateDir = fromDefault.StateDir;
    return result;
}

bool Config::save() const {
    std::string text;
    // The text is complete before the disk is touched, so a refused value leaves the existing file
    // as it was.
    if (!toText(text)) return false;
    ensureDir(stateDirectory());
    return replaceFile(configPath(), Bytes(text.begin(), text.end())) == ReplaceResult::Ok;
}

bool Config::toText(std::string& out) const {
    const std::string directory = stateDirectory();
    // The format has no escapes: a line break inside a value would end the
    // line and be read back as another setting.
    for (const Network& n : Networks)
        if (hasLineBreak(n.Key)) return false;
    // A key, interface or directory cannot be altered without changing its meaning, so a line
    // break refuses the save. Display names go through sanitizeLine below instead.
    if (hasLineBreak(Interface) || hasLineBreak(directory)) return false;

    std::string text =
        "# Orvix client configuration\n"
        "# Networks are added in the client: a name plus the secret key\n"
        "# from the coordinator web panel. There is no server/secret line:\n"
        "# the address and the password are both inside the key.\n";
    if (!Networks.empty()) {
        const bool validActive = Active >= 0 && static_cast<std::size_t>(Active) < Networks.size();
        // Index 0 is written as active = 1, matching the loader's subtraction; an index out of
        // range is also written as 1.
        text += "active = " + std::to_string(validActive ? Active + 1 : 1) + "\n";
        for (std::size_t i = 0; i < Networks.size(); ++i) {
            // Entries are renumbered from 1 without gaps, so in a written file N and the position
            // counted by active agree.
            const std::string n = std::to_string(i + 1);
            text += "network_" + n + "_name = " + fileValue(sanitizeLine(Networks[i].Name)) + "\n";
            text += "network_" + n + "_key = " + fileValue(Networks[i].Key) + "\n";
        }
    }
    text += "device_name = " + fileValue(sanitizeLine(DeviceName)) + "\n";
    text += "interface = " + fileValue(Interface) + "\n";
    // Writes the directory in use, so an empty StateDir becomes an explicit path and later loads
    // no longer depend on the environment for it.
    text += "state_dir = " + fileValue(directory) + "\n";
    // Left out when 0 or below; the loader then leaves MTU at 0, and the coordinator's value
    // applies.
    if (MTU > 0) text += "mtu = " + std::to_string(MTU) + "\n";
    out = std::move(text);
    return true;
}

}  // namespace orvix
