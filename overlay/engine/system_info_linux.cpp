// The operating-system text and host name from uname, /etc/os-release and
// gethostname.
#include "overlay/engine/system_info.h"

#include <fstream>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

namespace orvix {

namespace {

// PRETTY_NAME of an os-release file, without its quotes; empty when absent.
std::string prettyName(const char* path) {
    // A file that cannot be opened makes the first getline fail, so it ends in the same empty
    // result as a missing key.
    std::ifstream in(path);
    std::string line;
    const std::string key = "PRETTY_NAME=";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0) continue;
        std::string value = line.substr(key.size());
        // The length check keeps a lone quote from counting as both ends. Only a matching pair is
        // removed, and escapes inside stay as written.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

}  // namespace

std::string osDescription() {
    std::string text = "Linux";
    utsname uts{};
    if (::uname(&uts) == 0 && uts.release[0] != '\0') text += std::string(" ") + uts.release;
    std::string pretty = prettyName("/etc/os-release");
    // The second path is read only when the first gives no name.
    if (pretty.empty()) pretty = prettyName("/usr/lib/os-release");
    if (!pretty.empty()) text += " (" + pretty + ")";
    return text;
}

std::string computerName(std::size_t maxLength) {
    char buf[256] = {};
    // The last byte is held back and stays zero, so the text ends inside buf even when the system
    // cuts a long name.
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    std::string name(buf);
    if (maxLength > 0 && name.size() > maxLength) name.resize(maxLength);
    return name;
}

}  // namespace orvix
