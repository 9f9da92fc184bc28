// Who holds a port the station wanted, when the holder is another user who
// works at hiding: thousands of other sockets in the tables, a program
// name with control characters, descriptors by the hundred thousand.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <sys/resource.h>
#include <unistd.h>

#include <optional>

#include "station/base/port_holder.h"
#include "tests/common/nobody_process.h"
#include "tests/overlay/client/netns_scope.h"
#include "tests/station/base/qt_printers.h"

namespace {

using orvix::testing::NobodyProcess;

// Binds one socket of the kind and family given on loopback (a TCP one
// listens) after opening CROWD others like it (held by the first process
// alone), in a process of its own
// with HOLDER_DESCRIPTORS more descriptors and the name COMM (hex, empty to
// keep python3's); PROCESSES others with DESCRIPTORS each are started
// first, so that a walk of /proc in the order of process ids meets them
// before the holder. Prints "port P pid N" with the holder's process id:
//   udp|tcp 4|6 CROWD PROCESSES DESCRIPTORS HOLDER_DESCRIPTORS COMM
QString squatter() {
    return QStringLiteral(
        "import os, socket, sys\n"
        "kind = socket.SOCK_DGRAM if sys.argv[1] == 'udp' else socket.SOCK_STREAM\n"
        "family, host = (socket.AF_INET, '127.0.0.1') if sys.argv[2] == '4' else (socket.AF_INET6, '::1')\n"
        "def bound():\n"
        "    s = socket.socket(family, kind)\n"
        "    s.bind((host, 0))\n"
        "    if kind == socket.SOCK_STREAM:\n"
        "        s.listen(1)\n"
        "    return s\n"
        "crowd = [bound() for _ in range(int(sys.argv[3]))]\n"
        "ready_r, ready_w = os.pipe()\n"
        "end_r, end_w = os.pipe()\n"
        "def child(descriptors, work):\n"
        "    if os.fork() == 0:\n"
        "        for s in crowd:\n"
        "            s.close()\n"
        "        os.close(end_w)\n"
        "        spare = [os.dup(0) for _ in range(descriptors)]\n"
        "        work()\n"
        "        os.write(ready_w, b'x')\n"
        "        os.read(end_r, 1)\n"
        "        os._exit(0)\n"
        "def hold():\n"
        "    global held\n"
        "    if sys.argv[7]:\n"
        "        with open('/proc/self/comm', 'wb') as f:\n"
        "            f.write(bytes.fromhex(sys.argv[7]))\n"
        "    held = bound()\n"
        "    print('port', held.getsockname()[1], 'pid', os.getpid(), flush=True)\n"
        "count = int(sys.argv[4])\n"
        "for _ in range(count):\n"
        "    child(int(sys.argv[5]), lambda: None)\n"
        "child(int(sys.argv[6]), hold)\n"
        "for _ in range(count + 1):\n"
        "    os.read(ready_r, 1)\n");
}

struct Squat {
    quint16 port = 0;
    qint64 pid = 0;
};

std::optional<Squat> squatOf(NobodyProcess& process) {
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("port (\\d+) pid (\\d+)")).match(QString::fromLatin1(process.output()));
    if (!m.hasMatch()) return std::nullopt;
    return Squat{quint16(m.captured(1).toUInt()), m.captured(2).toLongLong()};
}

// Room for the descriptors the squatter opens; root may raise the hard
// limit, and the squatter inherits both.
void allowDescriptors(rlim_t count) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < count && ::geteuid() == 0) limit.rlim_max = count;
    limit.rlim_cur = std::min<rlim_t>(count, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

QString expectedHolder(qint64 pid) {
    return QStringLiteral("пользователь nobody (uid 65534), программа python3 (pid %1)").arg(pid);
}

struct CrowdCase {
    const char* name;
    PortProtocol protocol;
    const char* kind;
    const char* family;
};

class PortHolderInACrowd : public ::testing::TestWithParam<CrowdCase> {};

// A few thousand sockets make the table hundreds of kilobytes long; the
// holder is still named, with its program.
TEST_P(PortHolderInACrowd, NamesTheOtherUser) {
    ORVIX_ENTER_NETNS(scope);
    allowDescriptors(8192);
    const CrowdCase& c = GetParam();
    NobodyProcess process(squatter(), {QString::fromLatin1(c.kind), QString::fromLatin1(c.family),
                                       QStringLiteral("3000"), QStringLiteral("0"), QStringLiteral("0"),
                                       QStringLiteral("0"), QString()});
    ASSERT_TRUE(process.holding()) << process.error();
    const std::optional<Squat> squat = squatOf(process);
    ASSERT_TRUE(squat.has_value()) << process.output().toStdString();

    const QString text = describePortHolder(c.protocol, squat->port);
    if (::geteuid() == 0)
        EXPECT_EQ(text, expectedHolder(squat->pid));
    else
        EXPECT_TRUE(text.startsWith(QStringLiteral("пользователь nobody (uid 65534)"))) << text.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, PortHolderInACrowd,
                         ::testing::Values(CrowdCase{"Udp4", PortProtocol::udp, "udp", "4"},
                                           CrowdCase{"Udp6", PortProtocol::udp, "udp", "6"},
                                           CrowdCase{"Tcp4", PortProtocol::tcp, "tcp", "4"},
                                           CrowdCase{"Tcp6", PortProtocol::tcp, "tcp", "6"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A program that names itself with a line end and a terminal escape cannot
// split the box's line or the log's.
TEST(PortHolder, ControlCharactersInTheProgramsNameAreReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root sees another user's program";
    const QByteArray comm = QByteArrayLiteral("run\nfake\x1b[2J\x7f");
    NobodyProcess process(squatter(), {QStringLiteral("udp"), QStringLiteral("4"), QStringLiteral("0"),
                                       QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0"),
                                       QString::fromLatin1(comm.toHex())});
    ASSERT_TRUE(process.holding()) << process.error();
    const std::optional<Squat> squat = squatOf(process);
    ASSERT_TRUE(squat.has_value()) << process.output().toStdString();

    const QString text = describePortHolder(PortProtocol::udp, squat->port);
    for (const QChar c : text) EXPECT_NE(c.category(), QChar::Other_Control) << text.toStdString();
    const QString replaced(QChar::ReplacementCharacter);
    EXPECT_EQ(text, QStringLiteral("пользователь nobody (uid 65534), программа run%1fake%1[2J%1 (pid %2)")
                        .arg(replaced)
                        .arg(squat->pid));
}

struct CrowdedProcessesCase {
    const char* name;
    bool holderHasManyDescriptors;
};

class PortHolderAmongManyDescriptors : public ::testing::TestWithParam<CrowdedProcessesCase> {};

// Descriptors by the hundred thousand in the other user's processes, which
// a walk in the order of process ids meets first. A holder with few
// descriptors is still named with its program; one with very many is
// named at least by its user, the search for its program stopping at its
// deadline.
TEST_P(PortHolderAmongManyDescriptors, NamesTheUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root sees another user's descriptors";
    // Each process stays under its descriptor limit, which only the
    // administrator can raise; the count is in the processes.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    allowDescriptors(limit.rlim_max);
    const QString each = QString::number(std::min<rlim_t>(limit.rlim_max, 20000) - 100);
    NobodyProcess process(squatter(), {QStringLiteral("udp"), QStringLiteral("4"), QStringLiteral("0"),
                                       QStringLiteral("38"), each,
                                       GetParam().holderHasManyDescriptors ? each : QStringLiteral("0"), QString()});
    ASSERT_TRUE(process.holding()) << process.error();
    const std::optional<Squat> squat = squatOf(process);
    ASSERT_TRUE(squat.has_value()) << process.output().toStdString();

    const QString text = describePortHolder(PortProtocol::udp, squat->port);
    if (GetParam().holderHasManyDescriptors)
        EXPECT_TRUE(text == QStringLiteral("пользователь nobody (uid 65534)") || text == expectedHolder(squat->pid))
            << text.toStdString();
    else
        EXPECT_EQ(text, expectedHolder(squat->pid));
    // A search that has no time left names the user alone.
    EXPECT_EQ(describePortHolder(PortProtocol::udp, squat->port, std::chrono::milliseconds(0)),
              QStringLiteral("пользователь nobody (uid 65534)"));
}

INSTANTIATE_TEST_SUITE_P(Cases, PortHolderAmongManyDescriptors,
                         ::testing::Values(CrowdedProcessesCase{"HolderWithFew", false},
                                           CrowdedProcessesCase{"HolderWithMany", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
