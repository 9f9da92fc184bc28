// Files over POSIX calls: every open is O_CLOEXEC (no descriptor leaks into
// the helper programs we start) and O_NOFOLLOW (a planted link cannot
// redirect a state file).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "overlay/client/file_io.h"
#include "overlay/client/system_error.h"

namespace orvix {
namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kWritePiece = 1 << 20;
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

void setError(std::string* error, std::string_view what, const std::string& path, int code) {
    if (error) *error = systemErrorText(std::string(what) + " " + path, code);
}

// Closes the descriptor on every path out of a function.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the result, which for a written file matters.
    int release() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

ReadStatus readFileStatus(const std::string& path, Bytes& content, std::string* error) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        const int code = errno;
        if (code == ENOENT) return ReadStatus::Missing;
        setError(error, "open", path, code);
        return ReadStatus::Failed;
    }
    Bytes data;
    std::uint8_t chunk[kReadChunk];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // A part of a file is not the file: a truncated seal would look
            // like a damaged one and be replaced.
            setError(error, "read", path, errno);
            return ReadStatus::Failed;
        }
        data.insert(data.end(), chunk, chunk + n);
    }
    content = std::move(data);
    return ReadStatus::Ok;
}

bool readFile(const std::string& path, Bytes& content) {
    return readFileStatus(path, content) == ReadStatus::Ok;
}

bool writeFile(const std::string& path, const Bytes& content, std::string* error) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode));
    if (fd.get() < 0) {
        setError(error, "open", path, errno);
        return false;
    }
    // A file left behind with wider rights keeps them through O_TRUNC.
    if (::fchmod(fd.get(), kFileMode) != 0) {
        setError(error, "fchmod", path, errno);
        return false;
    }
    std::size_t done = 0;
    while (done < content.size()) {
        const std::size_t piece = std::min(kWritePiece, content.size() - done);
        const ssize_t n = ::write(fd.get(), content.data() + done, piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            setError(error, "write", path, n < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) {
        setError(error, "fsync", path, errno);
        return false;
    }
    if (fd.release() != 0) {
        setError(error, "close", path, errno);
        return false;
    }
    return true;
}

bool installFile(const std::string& temporary, const std::string& target, std::string* error) {
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        setError(error, "rename", temporary + " to " + target, errno);
        return false;
    }
    // The rename is durable only once its directory is on disk; the file is
    // already in place, so a failure here is not reported.
    Fd dir(::open(parentOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return true;
}

bool removeFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool ensureDir(const std::string& directory, std::string* error) {
    if (directory.empty()) return true;
    // Every prefix that ends before a separator, then the whole path, from
    // the shortest; a prefix that exists already is fine.
    for (std::size_t i = 1; i <= directory.size(); ++i) {
        if (i < directory.size() && directory[i] != '/') continue;
        const std::string prefix = directory.substr(0, i);
        if (prefix.back() == '/') continue;
        if (::mkdir(prefix.c_str(), kDirMode) != 0 && errno != EEXIST) {
            // A missing parent shows up again at the whole path below.
            if (i < directory.size()) continue;
            setError(error, "mkdir", directory, errno);
            return false;
        }
    }
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0) {
        setError(error, "stat", directory, errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        setError(error, "mkdir", directory, ENOTDIR);
        return false;
    }
    return true;
}

}  // namespace orvix
