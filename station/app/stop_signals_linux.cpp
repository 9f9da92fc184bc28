// The self-pipe: the handler may interrupt any code of any thread, so it
// does nothing but write(2), which is async-signal-safe, and keeps errno.
// The pipe is non-blocking: a burst of signals that fills it loses bytes,
// never the process.
#include "station/app/stop_signals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

int g_pipe[2] = {-1, -1};
// The signals this process handles: those not ignored at start.
bool g_handled[sizeof kStopSignals / sizeof kStopSignals[0]] = {};

sigset_t stopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kStopSignals) sigaddset(&set, s);
    return set;
}

void onStopSignal(int) {
    const int saved = errno;
    const char byte = 1;
    (void)!::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void holdStopSignals() {
    const sigset_t set = stopSignalSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void releaseStopSignals() {
    const sigset_t set = stopSignalSet();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

StopSignals::StopSignals(std::function<void()> onStop, QObject* parent)
    : QObject(parent), onStop_(std::move(onStop)) {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        // No handler without the pipe: the signals act as they would
        // without this object.
        g_pipe[0] = g_pipe[1] = -1;
        releaseStopSignals();
        return;
    }
    notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &StopSignals::drain);

    struct sigaction action {};
    action.sa_handler = &onStopSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < sizeof kStopSignals / sizeof kStopSignals[0]; ++i) {
        struct sigaction before {};
        if (::sigaction(kStopSignals[i], nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
        g_handled[i] = ::sigaction(kStopSignals[i], &action, nullptr) == 0;
    }
    // A signal held since the start is delivered here, to the handler (or
    // dropped, when it was ignored at start); the threads started while it
    // was held keep it blocked, so it always reaches this one.
    releaseStopSignals();
}

StopSignals::~StopSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < sizeof kStopSignals / sizeof kStopSignals[0]; ++i) {
        if (g_handled[i]) ::sigaction(kStopSignals[i], &action, nullptr);
        g_handled[i] = false;
    }
    delete notifier_;
    notifier_ = nullptr;
    for (int& fd : g_pipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void StopSignals::drain() {
    char bytes[64];
    int arrived = 0;
    for (;;) {
        const ssize_t n = ::read(g_pipe[0], bytes, sizeof bytes);
        if (n > 0) {
            arrived += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (arrived == 0) return;
    requested_ = true;
    if (onStop_) onStop_();
}
