/*
 * Writes the process id to a temporary file beside the target and renames it into place, so a
 * reader finds the old file or the complete new one. Failures after the open remove the temporary
 * file again.
 */
#include "console/pid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvix::console {
namespace {

std::string pidPath(const std::string& stateDir) {
    return stateDir.empty() ? kPidFileName : stateDir + "/" + kPidFileName;
}

}  // namespace

bool WritePID(const std::string& stateDir, std::string& error) {
    const std::string path = pidPath(stateDir);
    const std::string tmp = path + ".tmp";
    const std::string text = std::to_string(::getpid()) + "\n";
    // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, instead of
    // truncating the link's target.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "open " + tmp + ": " + std::strerror(errno);
        return false;
    }
    // A file left by an earlier run with wider permissions is narrowed.
    ::fchmod(fd, 0600);
    const ssize_t n = ::write(fd, text.data(), text.size());
    // Saved at once, because the calls that follow may overwrite errno.
    const int writeErr = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        // A short write sets no errno, so EIO is reported for it.
        error = "write " + tmp + ": " + std::strerror(n < 0 ? writeErr : EIO);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "rename " + path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

void ClearPID(const std::string& stateDir) { ::unlink(pidPath(stateDir).c_str()); }

}  // namespace orvix::console
