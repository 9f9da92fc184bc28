// The key = value configuration file orvix.conf as the reader finds it.
// Whatever the file holds, reading yields a usable record (an active
// index inside the list), and the record survives being saved and read
// again: the first save may normalize (names to one line, a negative MTU
// to none), after that a save and a read change nothing.
//
// The reader and the writer work on the text itself, so nothing touches a
// file; XDG_DATA_HOME names a folder of its own, so that no default path
// reaches the user's own files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "overlay/client/config.h"

namespace {

using namespace orvix;

bool sameRecord(const Config& a, const Config& b) {
    if (a.Networks.size() != b.Networks.size()) return false;
    for (std::size_t i = 0; i < a.Networks.size(); ++i)
        if (a.Networks[i].Name != b.Networks[i].Name || a.Networks[i].Key != b.Networks[i].Key)
            return false;
    return a.Active == b.Active && a.DeviceName == b.DeviceName && a.Interface == b.Interface &&
           a.MTU == b.MTU && a.StateDir == b.StateDir && a.LegacyNetworkID == b.LegacyNetworkID &&
           a.Server == b.Server && a.NetworkID == b.NetworkID && a.Secret == b.Secret;
}

bool holdsCarriageReturn(const Config& c) {
    for (const Network& n : c.Networks)
        if (n.Key.find('\r') != std::string::npos) return true;
    return c.Interface.find('\r') != std::string::npos;
}

void checkUsable(const Config& c) {
    if (c.Networks.empty())
        FUZZ_CHECK(c.Active == 0);
    else
        FUZZ_CHECK(c.Active >= 0 && static_cast<std::size_t>(c.Active) < c.Networks.size());
    FUZZ_CHECK(!c.StateDir.empty());
    FUZZ_CHECK(c.Server.empty() && c.NetworkID == 0 && c.Secret.empty());
}

// The state directory every saved record names; never created.
constexpr const char* kStateDir = "/orvix-fuzz/state";

// Writes the record's file text and reads it back; false when the record
// was refused by the writer.
bool saveAndRead(Config c, Config& back) {
    c.StateDir = kStateDir;
    std::string text;
    if (!c.toText(text)) return false;
    back = Config::loadFromText(text);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("XDG_DATA_HOME", "/orvix-fuzz/data", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Config first =
        Config::loadFromText(std::string_view(reinterpret_cast<const char*>(data), size));
    checkUsable(first);

    Config second;
    if (!saveAndRead(first, second)) {
        // The writer refuses only values that would break their line.
        FUZZ_CHECK(holdsCarriageReturn(first));
        return 0;
    }
    checkUsable(second);
    FUZZ_CHECK(second.Networks.size() == first.Networks.size());
    FUZZ_CHECK(second.Active == first.Active);
    FUZZ_CHECK(second.MTU == (first.MTU > 0 ? first.MTU : 0));
    FUZZ_CHECK(!second.LegacyNetworkID);
    for (std::size_t i = 0; i < first.Networks.size(); ++i)
        FUZZ_CHECK(second.Networks[i].Key == first.Networks[i].Key);
    FUZZ_CHECK(second.Interface == first.Interface);

    Config third;
    FUZZ_CHECK(saveAndRead(second, third));
    FUZZ_CHECK(sameRecord(second, third));
    return 0;
}
