// The abstract Unix socket: its name is machine-wide (per network
// namespace), nothing is left on disk, and the kernel frees the name when
// the last descriptor closes, however the process ends. It listens, so that
// a second copy can ask the kernel whose it is. The lock file beside the
// user's state (flock) covers a name taken by someone else.
#include "station/app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

#include "overlay/client/config.h"
#include "station/base/log_categories.h"

namespace {

// Many refused second copies leave their connections unaccepted in the
// queue; it must not fill up.
constexpr int kBacklog = SOMAXCONN;

bool abstractAddress(const QByteArray& bytes, sockaddr_un& address, socklen_t& length) {
    address = {};
    address.sun_family = AF_UNIX;
    // A leading NUL byte puts the name in the abstract namespace.
    if (bytes.isEmpty() || static_cast<std::size_t>(bytes.size()) + 1 > sizeof address.sun_path) return false;
    std::memcpy(address.sun_path + 1, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + bytes.size());
    return true;
}

// The user id of the process listening on the name, from the kernel; none
// when nobody listens there (a name bound without listening is no copy of
// the station) or the queue is full.
std::optional<uid_t> holderOf(const sockaddr_un& address, socklen_t length) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    std::optional<uid_t> uid;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        ucred cred{};
        socklen_t size = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0) uid = cred.uid;
    }
    ::close(fd);
    return uid;
}

}  // namespace

QString SingleInstance::perUserName(const QString& base) {
    return base + QLatin1Char('-') + QString::number(::geteuid());
}

bool SingleInstance::acquire(const QString& name) {
    release();
    const QByteArray bytes = name.toUtf8();
    sockaddr_un address{};
    socklen_t length = 0;
    if (name.contains(QLatin1Char('/')) || !abstractAddress(bytes, address, length)) return false;

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd, kBacklog) == 0) {
        socket_ = fd;
    } else {
        const int error = errno;
        ::close(fd);
        if (error != EADDRINUSE) return false;
        const std::optional<uid_t> holder = holderOf(address, length);
        if (holder == ::geteuid()) return false;
        qCWarning(lcMain).noquote()
            << QStringLiteral("имя блокировки единственного экземпляра %1 занято чужим процессом%2; "
                              "решает файл блокировки")
                   .arg(name, holder ? QStringLiteral(" (uid %1)").arg(*holder) : QString());
    }

    // The user's state directory is private (0700), so the lock file there
    // is this user's alone.
    // Without one the station still starts: a lock that cannot be had is
    // no reason to stay down.
    const QString dir = QString::fromStdString(orvix::Config::defaultDir());
    if (dir.isEmpty()) {
        if (socket_ < 0) qCWarning(lcMain) << "no state directory for the lock file: a second copy is not kept out";
        return true;
    }
    QDir().mkpath(QFileInfo(dir).absolutePath());
    ::mkdir(QFile::encodeName(dir).constData(), 0700);
    const QByteArray lockPath = QFile::encodeName(dir + QLatin1Char('/') + name + QStringLiteral(".lock"));
    const int lock = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (lock < 0) {
        qCWarning(lcMain).noquote() << "lock file" << QFile::decodeName(lockPath)
                                    << "cannot be opened:" << QString::fromLocal8Bit(std::strerror(errno));
        return true;
    }
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock);
        release();
        return false;
    }
    lockFile_ = lock;
    return true;
}

void SingleInstance::release() {
    if (socket_ >= 0) ::close(socket_);
    if (lockFile_ >= 0) ::close(lockFile_);
    socket_ = -1;
    lockFile_ = -1;
}
