// The RC threads' scheduling: what the kernel grants a thread that asks,
// with and without the right to real time, and that the RC sender and the
// control bridge ask as they start. The kernel's own view (sched_getscheduler,
// /proc/self/task) is what is checked, beside the line in orvix_log.txt.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "station/base/app_dir.h"
#include "station/link/control_bridge.h"
#include "station/input/crossfire_client.h"
#include "station/input/joystick_handler.h"
#include "station/base/realtime_thread.h"

namespace {

struct Granted {
    int policy = -1;
    int priority = -1;
    int niceBefore = 0;
    int nice = 0;
    QString line;
};

// Drops CAP_SYS_NICE from the calling thread only (capabilities are per
// thread on Linux): with RLIMIT_RTPRIO at 0 it may then neither take real
// time nor lower its nice, as an ordinary user's process.
bool dropSysNice() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    data[CAP_SYS_NICE / 32].permitted &= ~(1u << (CAP_SYS_NICE % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

Granted askOnAThread(bool withoutSysNice) {
    Granted g;
    std::thread t([&] {
        if (withoutSysNice && !dropSysNice()) return;
        g.niceBefore = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
        g.line = raiseRealtimeThread(QStringLiteral("probe"));
        sched_param p{};
        g.policy = sched_getscheduler(0);
        sched_getparam(0, &p);
        g.priority = p.sched_priority;
        g.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    });
    t.join();
    return g;
}

QString logText(const QTemporaryDir& dir) {
    QFile f(dir.filePath(QStringLiteral("orvix_log.txt")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The threads of this process that run SCHED_FIFO at the given priority,
// by their names (/proc/self/task/*/stat: policy and rt_priority are the
// 41st and 40th fields).
QStringList fifoThreads(int priority) {
    QStringList names;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(tid + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QString text = QString::fromLatin1(stat.readAll());
        const int close = text.lastIndexOf(QLatin1Char(')'));
        const QString name = text.mid(text.indexOf(QLatin1Char('(')) + 1, close - text.indexOf(QLatin1Char('(')) - 1);
        const QStringList fields = text.mid(close + 2).split(QLatin1Char(' '));
        // fields[0] is the 3rd field of the line.
        if (fields.size() > 38 && fields[38].toInt() == SCHED_FIFO && fields[37].toInt() == priority)
            names << name;
    }
    return names;
}

bool mayTakeRealtime() {
    sched_param p{};
    p.sched_priority = 10;
    bool ok = false;
    std::thread t([&] { ok = sched_setscheduler(0, SCHED_FIFO, &p) == 0; });
    t.join();
    return ok;
}

template <typename Done>
bool waitFor(Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class RcThreadScheduling : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        setApplicationDir(dir.path());
    }
    void TearDown() override { setApplicationDir(QString()); }
    QTemporaryDir dir;
};

TEST_F(RcThreadScheduling, RealTimeWhereAllowedOrdinaryOtherwise) {
    if (!mayTakeRealtime()) GTEST_SKIP() << "this process may not take real time (needs root or RLIMIT_RTPRIO)";
    const Granted fifo = askOnAThread(false);
    EXPECT_EQ(fifo.policy, SCHED_FIFO);
    EXPECT_EQ(fifo.priority, 10);
    EXPECT_EQ(fifo.line, QStringLiteral("probe thread scheduling: SCHED_FIFO 10"));

    // Refused: no error, the thread goes on in the ordinary class at the
    // nice it had.
    const Granted refused = askOnAThread(true);
    EXPECT_EQ(refused.policy, SCHED_OTHER);
    EXPECT_EQ(refused.priority, 0);
    EXPECT_EQ(refused.nice, refused.niceBefore);
    const QString refusedStart =
        QStringLiteral("probe thread scheduling: SCHED_OTHER nice %1 (real time refused: ").arg(refused.niceBefore);
    EXPECT_TRUE(refused.line.startsWith(refusedStart)) << refused.line.toStdString();

    const QString log = logText(dir);
    EXPECT_TRUE(log.contains(fifo.line + QStringLiteral("\r\n"))) << log.toStdString();
    EXPECT_TRUE(log.contains(refused.line + QStringLiteral("\r\n"))) << log.toStdString();
}

TEST_F(RcThreadScheduling, TheRcSenderAndTheBridgeRunInRealTime) {
    if (!mayTakeRealtime()) GTEST_SKIP() << "this process may not take real time (needs root or RLIMIT_RTPRIO)";
    ASSERT_TRUE(fifoThreads(10).isEmpty());

    ControlBridge bridge;
    QString error;
    QUdpSocket probe;
    ASSERT_TRUE(probe.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const quint16 port = probe.localPort();
    probe.close();
    ASSERT_TRUE(bridge.start(port, [](quint64, const QByteArray&) {}, error)) << error.toStdString();
    JoystickHandler joystick;
    CrossfireClient client(QStringLiteral("127.0.0.1"), port, &joystick);
    client.start();

    EXPECT_TRUE(waitFor([&] { return fifoThreads(10).size() == 2; })) << fifoThreads(10).join(u',').toStdString();
    EXPECT_TRUE(waitFor([&] {
        const QString log = logText(dir);
        return log.contains(QStringLiteral("RC sender thread scheduling: SCHED_FIFO 10\r\n")) &&
               log.contains(QStringLiteral("control bridge thread scheduling: SCHED_FIFO 10\r\n"));
    })) << logText(dir).toStdString();

    client.stop();
    bridge.stop();
    EXPECT_TRUE(fifoThreads(10).isEmpty());
}

}  // namespace
