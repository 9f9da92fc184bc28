#include "station/base/socket_programs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// Closes the directory stream on every way out.
class Directory {
public:
    explicit Directory(int fd) : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
        if (fd >= 0 && !dir_) ::close(fd);
    }
    ~Directory() {
        if (dir_) ::closedir(dir_);
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    DIR* get() const { return dir_; }

private:
    DIR* dir_;
};

bool isNumber(const char* name) {
    if (*name == '\0') return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9') return false;
    return true;
}

// The inode of a "socket:[N]" link target, 0 for any other.
quint64 socketInode(const char* target) {
    constexpr char prefix[] = "socket:[";
    if (std::strncmp(target, prefix, sizeof prefix - 1) != 0) return 0;
    return std::strtoull(target + sizeof prefix - 1, nullptr, 10);
}

QString commOf(int procFd, const char* pid) {
    const int fd = ::openat(procFd, (QByteArray(pid) + "/comm").constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return QString();
    char name[64];
    ssize_t n = 0;
    while ((n = ::read(fd, name, sizeof name)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (n <= 0) return QString();
    if (name[n - 1] == '\n') --n;
    return QString::fromUtf8(name, n);
}

struct Process {
    qint64 pid = 0;
    bool ownersUser = false;
    qint64 descriptors = 0;
};

// The processes whose descriptors this user may read, in the order most
// likely to reach the sockets soon: those of the sockets' users first, then
// the fewest descriptors first (the size of /proc/<pid>/fd is their count,
// 0 on a kernel that does not tell, which leaves the order of ids), so that
// a process with a hundred thousand of them delays only the search for its
// own sockets.
std::vector<Process> processesToSearch(DIR* proc, const QSet<uint>& users, Clock::time_point deadline) {
    std::vector<Process> processes;
    while (const dirent* entry = ::readdir(proc)) {
        if (Clock::now() >= deadline) break;
        if (!isNumber(entry->d_name)) continue;
        // The folder belongs to the process's user.
        struct stat fds {};
        if (::fstatat(::dirfd(proc), (QByteArray(entry->d_name) + "/fd").constData(), &fds, 0) != 0) continue;
        processes.push_back(
            Process{QByteArray(entry->d_name).toLongLong(), users.contains(fds.st_uid), qint64(fds.st_size)});
    }
    std::stable_sort(processes.begin(), processes.end(), [](const Process& a, const Process& b) {
        if (a.ownersUser != b.ownersUser) return a.ownersUser;
        return a.descriptors < b.descriptors;
    });
    return processes;
}

}  // namespace

QHash<quint64, SocketProgram> programsHoldingSockets(const QSet<quint64>& inodes, const QSet<uint>& users,
                                                     Clock::duration budget) {
    QHash<quint64, SocketProgram> found;
    if (inodes.isEmpty()) return found;
    const Clock::time_point deadline = Clock::now() + budget;
    const Directory proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc.get()) return found;
    const int procFd = ::dirfd(proc.get());

    const std::vector<Process> processes = processesToSearch(proc.get(), users, deadline);
    for (const Process& process : processes) {
        if (Clock::now() >= deadline || found.size() == inodes.size()) break;
        const QByteArray pid = QByteArray::number(process.pid);
        const Directory fds(::openat(procFd, (pid + "/fd").constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fds.get()) continue;
        // The clock is read once per batch of descriptors: a process of a
        // hundred thousand of them must not run the search past its end.
        int sinceClock = 0;
        while (const dirent* entry = ::readdir(fds.get())) {
            if (++sinceClock == 256) {
                sinceClock = 0;
                if (Clock::now() >= deadline) break;
            }
            if (entry->d_name[0] == '.') continue;
            char target[64];
            const ssize_t n = ::readlinkat(::dirfd(fds.get()), entry->d_name, target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            const quint64 inode = socketInode(target);
            if (inode == 0 || !inodes.contains(inode) || found.contains(inode)) continue;
            found.insert(inode, SocketProgram{commOf(procFd, pid.constData()), process.pid});
        }
    }
    return found;
}
