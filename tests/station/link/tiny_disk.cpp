/*
 * Puts a small tmpfs over a temporary folder and runs it out of space on demand. The constructor
 * either mounts or records a skip reason, so check mounted() before fill(): without the mount, the
 * filler would grow on the ordinary disk beneath.
 */
#include "tests/station/link/tiny_disk.h"

#include <sys/mount.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tarvex::test {

namespace {
const char kFiller[] = "/filler";
}

TinyDisk::TinyDisk() {
    if (!dir_.isValid()) {
        skipReason_ = QStringLiteral("no temporary folder");
        return;
    }
    if (::mount("tmpfs", dir_.path().toUtf8().constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0) {
        skipReason_ =
            QStringLiteral("cannot mount a small tmpfs: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    mounted_ = true;
}

TinyDisk::~TinyDisk() {
    // A lazy unmount works even while a file there is still open, and it comes before dir_ removes
    // the folder.
    if (mounted_) ::umount2(dir_.path().toUtf8().constData(), MNT_DETACH);
}

bool TinyDisk::fill() {
    const int fd = ::open((path() + kFiller).toUtf8().constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return false;
    const std::vector<char> block(4096, 'x');
    bool full = false;
    // Blocks first, then single bytes into the last partial block.
    for (std::size_t size : {block.size(), std::size_t(1)}) {
        for (;;) {
            const ssize_t n = ::write(fd, block.data(), size);
            if (n < 0 && errno == ENOSPC) {
                full = true;
                break;
            }
            // A short write goes round again; any other error ends this size without counting as
            // full.
            if (n <= 0) break;
        }
    }
    ::close(fd);
    return full;
}

void TinyDisk::release() { ::unlink((path() + kFiller).toUtf8().constData()); }

}  // namespace tarvex::test
