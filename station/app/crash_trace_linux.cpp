// Fatal signals in place of the unhandled-exception filter. The handler may
// run at any point of any thread, so it does only what is async-signal-safe:
// the path and the time-zone offset are prepared at installation, the line
// is formatted by hand into a stack buffer and written with open/write/close.
#include "station/app/crash_trace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "station/base/log_categories.h"

namespace {

char g_path[4096];
long g_utcOffsetS = 0;
std::atomic<bool> g_written{false};
alignas(16) char g_altStack[64 * 1024];

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS};

// Appends text; never past the end.
struct Line {
    char buf[160];
    std::size_t n = 0;
    void put(char c) {
        if (n < sizeof buf) buf[n++] = c;
    }
    void put(const char* s) {
        while (*s) put(*s++);
    }
    void decimal(long v, int width) {
        char digits[20];
        int k = 0;
        do {
            digits[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v > 0 && k < 20);
        for (int i = k; i < width; ++i) put('0');
        while (k > 0) put(digits[--k]);
    }
    void hex(std::uintmax_t v, int width) {
        char digits[16];
        int k = 0;
        do {
            digits[k++] = "0123456789abcdef"[v & 0xf];
            v >>= 4;
        } while (v != 0 && k < 16);
        for (int i = k; i < width; ++i) put('0');
        while (k > 0) put(digits[--k]);
    }
};

// Local "yyyy-MM-dd hh:mm:ss.zzz" from the epoch, by the civil-from-days
// algorithm (localtime_r is not async-signal-safe); the offset is the one
// in force at installation.
void putLocalTime(Line& line) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const long long local = static_cast<long long>(ts.tv_sec) + g_utcOffsetS;
    long long days = local / 86400;
    long long secs = local % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    line.decimal(static_cast<long>(year), 4);
    line.put('-');
    line.decimal(static_cast<long>(month), 2);
    line.put('-');
    line.decimal(static_cast<long>(day), 2);
    line.put(' ');
    line.decimal(static_cast<long>(secs / 3600), 2);
    line.put(':');
    line.decimal(static_cast<long>(secs / 60 % 60), 2);
    line.put(':');
    line.decimal(static_cast<long>(secs % 60), 2);
    line.put('.');
    line.decimal(ts.tv_nsec / 1000000, 3);
}

std::uintptr_t faultAddress(const siginfo_t* info, const void* context) {
#if defined(__x86_64__)
    if (context) return static_cast<std::uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    if (context) return static_cast<std::uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.pc);
#endif
    return reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr);
}

void onFatalSignal(int signal, siginfo_t* info, void* context) {
    // SA_RESETHAND has put the default action back: the signal raised at
    // the end ends the process once this handler returns.
    if (!g_written.exchange(true)) {
        Line line;
        putLocalTime(line);
        line.put(" CRASH (SEH): code=0x");
        line.hex(static_cast<unsigned>(signal), 8);
        line.put(" addr=0x");
        line.hex(faultAddress(info, context), 1);
        line.put("\r\n");
        // As every log of the station: private, never through a link, and
        // only into a plain file of ours with no other name.
        const int fd = ::open(g_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                              0600);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1)
                (void)!::write(fd, line.buf, line.n);
            ::close(fd);
        }
    }
    ::raise(signal);
}

void terminateHandler() {
    logExitTrace(QStringLiteral("CRASH: std::terminate — исключение без обработчика"));
    std::abort();
}

}  // namespace

void installCrashHandlers(const QString& traceFile) {
    const QByteArray path = traceFile.toLocal8Bit();
    const std::size_t n = std::min(sizeof g_path - 1, static_cast<std::size_t>(path.size()));
    std::memcpy(g_path, path.constData(), n);
    g_path[n] = '\0';
    const time_t now = ::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    g_utcOffsetS = local.tm_gmtoff;

    std::set_terminate(&terminateHandler);

    stack_t stack{};
    stack.ss_sp = g_altStack;
    stack.ss_size = sizeof g_altStack;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = &onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals) ::sigaction(s, &action, nullptr);
}
