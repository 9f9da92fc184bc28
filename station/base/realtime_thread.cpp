#include "station/base/realtime_thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "station/base/orvix_log.h"

namespace {

// Low enough to stay below the kernel's own real-time threads (and any
// audio or input thread of the desktop), high enough to preempt every
// ordinary thread of the machine.
constexpr int kRealtimePriority = 10;
// The nice taken instead when real time is refused; an unprivileged
// process can usually not go below 0, in which case it stays as it was.
constexpr int kRaisedNice = -10;

}  // namespace

QString raiseRealtimeThread(const QString& name) {
    sched_param param{};
    param.sched_priority = kRealtimePriority;
    QString got;
    const int fifoError = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (fifoError == 0) {
        got = QStringLiteral("SCHED_FIFO %1").arg(kRealtimePriority);
    } else {
        // setpriority on a thread id changes that thread only.
        const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
        if (::setpriority(PRIO_PROCESS, tid, kRaisedNice) == 0)
            got = QStringLiteral("SCHED_OTHER nice %1").arg(kRaisedNice);
        else
            got = QStringLiteral("SCHED_OTHER nice %1").arg(::getpriority(PRIO_PROCESS, tid));
        got += QStringLiteral(" (real time refused: %1)").arg(QString::fromLocal8Bit(std::strerror(fifoError)));
    }
    const QString line = QStringLiteral("%1 thread scheduling: %2").arg(name, got);
    orvLog(line);
    return line;
}
