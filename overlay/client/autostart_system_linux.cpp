/*
 * Answers from Linux calls which file is running, which user runs it and where a private folder
 * can be made. The path and the folder come back empty on failure, while the numeric user id is
 * always filled.
 */
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "overlay/client/autostart_system.h"

namespace orvix {

std::string runningExecutablePath() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // readlink cuts a long path silently and adds no terminating zero. A result filling all 4096
    // bytes may be cut, so 4095 is the longest accepted.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string currentUserId() { return std::to_string(::getuid()); }

std::string makePrivateTempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
    if (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string pattern = base + "/orvix-autostart-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable, zero-terminated
    // copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkdtemp makes the folder 0700 under a name nobody could foresee.
    if (::mkdtemp(buf.data()) == nullptr) return {};
    return std::string(buf.data());
}

void removePrivateTempFolder(const std::string& folder) {
    if (!folder.empty()) ::rmdir(folder.c_str());
}

}  // namespace orvix
