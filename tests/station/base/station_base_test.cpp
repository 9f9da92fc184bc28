// The logging categories, the verbose switch (worked out once per process,
// so each case that needs a fresh switch asks in a child), the exit trace
// and the program folder's line writer.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "station/base/app_dir.h"
#include "station/base/local_ports.h"
#include "station/base/log_categories.h"
#include "station/base/log_file.h"
#include "station/base/orvix_log.h"
#include "station/base/port_holder.h"
#include "tests/common/free_port.h"
#include "tests/common/nobody_process.h"
#include "tests/station/base/planted_link.h"

namespace {

using tarvex::test::modeOf;
using tarvex::test::PlantedLinkRig;

// Runs the function in a forked child and returns its exit status.
int inChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(LogCategories, NamesAndLevels) {
    const struct {
        const QLoggingCategory& category;
        const char* name;
    } cases[] = {
        {lcMain(), "tarvex.main"},         {lcConfig(), "tarvex.config"},
        {lcJoystick(), "tarvex.joystick"}, {lcCrossfire(), "tarvex.crossfire"},
        {lcVideo(), "tarvex.video"},       {lcRecorder(), "tarvex.recorder"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.category.categoryName(), c.name);
        EXPECT_TRUE(c.category.isDebugEnabled()) << c.name;
        EXPECT_TRUE(c.category.isInfoEnabled()) << c.name;
        EXPECT_TRUE(c.category.isCriticalEnabled()) << c.name;
    }
    EXPECT_EQ(&lcVideo(), &lcVideo());
}

// The switch as a fresh process sees it: environment value, marker in the
// state directory (a file, a directory, or none).
TEST(DiagVerbose, EnvironmentThenMarker) {
    const struct {
        const char* env;  // nullptr: unset
        const char* marker;  // "", "file" or "dir"
        bool expected;
    } cases[] = {
        {nullptr, "", false}, {"1", "", true},        {"", "", false},
        {"", "file", true},   {nullptr, "dir", true}, {"yes", "file", true},
    };
    for (const auto& c : cases) {
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        const QString state = home.path() + "/Tarvex";
        ASSERT_TRUE(QDir().mkpath(state));
        if (QByteArray(c.marker) == "file") {
            QFile f(state + "/verbose");
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        } else if (QByteArray(c.marker) == "dir") {
            ASSERT_TRUE(QDir().mkpath(state + "/verbose"));
        }
        const int got = inChild([&] {
            setenv("XDG_DATA_HOME", home.path().toUtf8().constData(), 1);
            if (c.env) setenv("TARVEX_VERBOSE", c.env, 1);
            else unsetenv("TARVEX_VERBOSE");
            const bool first = diagVerbose();
            // Kept for the process: removing the marker changes nothing.
            QFile::remove(state + "/verbose");
            QDir(state + "/verbose").removeRecursively();
            return first == diagVerbose() ? (first ? 1 : 0) : 2;
        });
        EXPECT_EQ(got, c.expected ? 1 : 0) << "env=" << (c.env ? c.env : "(unset)") << " marker=" << c.marker;
    }
}

// No state directory at all: the marker is not looked for at the root,
// and the program says why.
QString g_warning;

TEST(DiagVerbose, UnknownStateDirectoryIsNotTheRoot) {
    const int got = inChild([] {
        unsetenv("TARVEX_VERBOSE");
        unsetenv("XDG_DATA_HOME");
        unsetenv("HOME");
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
            if (type == QtWarningMsg && QByteArray(context.category) == "tarvex.main") g_warning = text;
        });
        const bool verbose = diagVerbose();
        if (!g_warning.contains("the state directory is unknown")) return 2;
        return verbose ? 1 : 0;
    });
    EXPECT_EQ(got, 0);
}

TEST(ExitTrace, KeepsOnlyCrashAndUpdateLines) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    setApplicationDir(dir.path());
    const QString path = dir.path() + "/exit_trace.log";

    logExitTrace("a crash in lower case");
    logExitTrace("");
    EXPECT_FALSE(QFile::exists(path));

    logExitTrace("CRASH signal 11");
    logExitTrace("exit: запущена установка обновления");
    logExitTrace("нет новой версии");
    logExitTrace("xCRASHx");
    setApplicationDir(QString());

    const QList<QByteArray> lines = readAll(path).split('\n');
    ASSERT_EQ(lines.size(), 4);  // three lines and the empty rest
    const QRegularExpression stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
    const char* texts[] = {"CRASH signal 11", "exit: запущена установка обновления", "xCRASHx"};
    for (int i = 0; i < 3; ++i) {
        const QString line = QString::fromUtf8(lines[i]);
        EXPECT_TRUE(line.endsWith('\r')) << i;
        EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
        EXPECT_EQ(line.mid(24).chopped(1), QString::fromUtf8(texts[i]));
    }
    EXPECT_TRUE(lines[3].isEmpty());
}

TEST(AppDir, LineWriterAppendsAndReportsFailure) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.path() + "/lines.txt";
    EXPECT_TRUE(appendLogLine(path, "один"));
    EXPECT_TRUE(appendLogLine(path, "two"));
    EXPECT_EQ(readAll(path), QByteArray("один\r\ntwo\r\n"));
    EXPECT_FALSE(appendLogLine(dir.path() + "/missing/lines.txt", "lost"));
}

// The warnings of "tarvex.main" while it lives.
class MainWarnings {
public:
    MainWarnings() { previous_ = qInstallMessageHandler(&MainWarnings::handle); }
    ~MainWarnings() {
        qInstallMessageHandler(previous_);
        lines().clear();
    }
    bool contains(const QString& text) const {
        for (const QString& line : lines())
            if (line.contains(text)) return true;
        return false;
    }

private:
    static QStringList& lines() {
        static QStringList l;
        return l;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (type == QtWarningMsg && QByteArray(context.category) == "tarvex.main") lines().append(text);
    }
    QtMessageHandler previous_ = nullptr;
};

// Each text log of the program folder, by the writer the station uses.
struct LogWriter {
    const char* file;
    std::function<void()> write;
};

const std::vector<LogWriter>& logWriters() {
    static const std::vector<LogWriter> writers = {
        {"orvix_log.txt", [] { orvLog(QStringLiteral("eng: a line")); }},
        {"exit_trace.log", [] { logExitTrace(QStringLiteral("CRASH: a line")); }},
    };
    return writers;
}

// "nobody" leaves a link at the log's name in a program folder that every
// user may write, pointing at a file only root may read: the station's
// line goes nowhere, the file stays as it was, and the station says why.
TEST(LogFiles, APlantedLinkIsNeverFollowed) {
    for (const LogWriter& w : logWriters()) {
        SCOPED_TRACE(w.file);
        PlantedLinkRig rig;
        ASSERT_TRUE(rig.ok());
        const QString name = QString::fromLatin1(w.file);
        ASSERT_EQ(rig.plant(name, rig.secretFile()), "");
        setApplicationDir(rig.appDir());
        MainWarnings warnings;
        w.write();
        w.write();
        setApplicationDir(QString());
        EXPECT_TRUE(rig.secretsUntouched());
        EXPECT_TRUE(QFileInfo(rig.appDir() + QLatin1Char('/') + name).isSymLink());
        EXPECT_TRUE(warnings.contains(QStringLiteral("файл не пишется: %1/%2 - на месте файла стоит символическая ссылка")
                                          .arg(rig.appDir(), name)));
    }
}

// What else may stand at a log's name in such a folder: a hard link to the
// root-only file (possible where the system allows linking others' files),
// a pipe that nobody reads, a file of another user. None is written, and
// none holds the writer up; a log of ours that others could read is made
// private, and a new one is private from the start.
TEST(LogFiles, OnlyPrivateFilesOfOurOwnAreWritten) {
    PlantedLinkRig rig;
    ASSERT_TRUE(rig.ok());
    const QString dir = rig.appDir();
    ASSERT_EQ(::link(QFile::encodeName(rig.secretFile()).constData(), QFile::encodeName(dir + "/hard.log").constData()), 0);
    ASSERT_EQ(orvix::testing::runUnprivileged({}, [dir]() -> std::string {
                  if (::mkfifo(QFile::encodeName(dir + "/pipe.log").constData(), 0666) != 0) return "mkfifo";
                  QFile theirs(dir + "/theirs.log");
                  if (!theirs.open(QIODevice::WriteOnly)) return "theirs.log";
                  theirs.close();
                  return ::chmod(QFile::encodeName(dir + "/theirs.log").constData(), 0666) == 0 ? "" : "chmod";
              }),
              "");
    QFile old(dir + "/old.log");
    ASSERT_TRUE(old.open(QIODevice::WriteOnly) && old.write("old\r\n") == 5);
    old.close();
    ASSERT_EQ(::chmod(QFile::encodeName(old.fileName()).constData(), 0644), 0);

    const struct {
        const char* name;
        bool written;
        const char* reason;
    } cases[] = {
        {"hard.log", false, "у файла есть другие имена"},
        {"pipe.log", false, "не обычный файл"},
        {"theirs.log", ::geteuid() != 0, "файл принадлежит другому пользователю"},
        {"old.log", true, nullptr},
        {"new.log", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MainWarnings warnings;
        const QString path = dir + QLatin1Char('/') + QLatin1String(c.name);
        EXPECT_EQ(appendLogLine(path, QStringLiteral("line")), c.written);
        if (!c.written) {
            EXPECT_TRUE(warnings.contains(QStringLiteral("%1 - %2").arg(path, QString::fromUtf8(c.reason))));
            continue;
        }
        EXPECT_TRUE(readAll(path).endsWith("line\r\n"));
        EXPECT_EQ(modeOf(path), 0600u);
    }
    EXPECT_TRUE(rig.secretsUntouched());
    if (::geteuid() == 0) {
        EXPECT_EQ(readAll(dir + "/theirs.log"), QByteArray());
    }
}

TEST(LogFiles, LineEnds) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.path() + "/lines.txt";
    EXPECT_TRUE(appendLogLine(path, "crlf"));
    EXPECT_TRUE(appendLogLine(path, "lf", LineEnd::Lf));
    EXPECT_EQ(readAll(path), QByteArray("crlf\r\nlf\n"));
}

TEST(LogFiles, PrivateFolders) {
    PlantedLinkRig rig;
    ASSERT_TRUE(rig.ok());
    const QString dir = rig.appDir();
    ASSERT_EQ(rig.plant(QStringLiteral("linked"), rig.secretFolder()), "");
    ASSERT_EQ(orvix::testing::runUnprivileged({}, [dir]() -> std::string {
                  return ::mkdir(QFile::encodeName(dir + "/theirs").constData(), 0777) == 0 ? "" : "mkdir";
              }),
              "");
    ASSERT_TRUE(QDir().mkdir(dir + "/older"));
    ASSERT_EQ(::chmod(QFile::encodeName(dir + "/older").constData(), 0755), 0);
    const struct {
        const char* name;
        bool ok;
        const char* reason;
    } cases[] = {
        {"linked", false, "на месте папки стоит символическая ссылка"},
        {"theirs", ::geteuid() != 0, "папка принадлежит другому пользователю"},
        {"older", true, nullptr},
        {"new", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString reason;
        const QString path = dir + QLatin1Char('/') + QLatin1String(c.name);
        EXPECT_EQ(ensurePrivateFolder(path, &reason), c.ok);
        if (c.ok)
            EXPECT_EQ(modeOf(path), 0700u);
        else
            EXPECT_EQ(reason, QString::fromUtf8(c.reason));
    }
    EXPECT_TRUE(rig.secretsUntouched());
}

TEST(LocalPorts, DefaultsAndReplacement) {
    EXPECT_EQ(localPorts().bridge, 8080);
    EXPECT_EQ(localPorts().video, 5700);
    EXPECT_EQ(localPorts().ssh, 22);
    EXPECT_EQ(localPorts().sshFallback, 2222);
    setLocalPorts({18080, 15700, 10022, 12222});
    EXPECT_EQ(localPorts().bridge, 18080);
    EXPECT_EQ(localPorts().video, 15700);
    EXPECT_EQ(localPorts().ssh, 10022);
    EXPECT_EQ(localPorts().sshFallback, 12222);
    setLocalPorts({});
}

// A port another user took first is named with that user and, as root sees
// every process, its program; a free port names nobody.
TEST(PortHolder, NamesTheOtherUserAndProgram) {
    const quint16 udp = orvix::testing::freeLoopbackPort(SOCK_DGRAM);
    const quint16 tcp = orvix::testing::freeLoopbackPort(SOCK_STREAM);
    ASSERT_NE(udp, 0);
    ASSERT_NE(tcp, 0);
    EXPECT_EQ(describePortHolder(PortProtocol::udp, udp), QString());
    const orvix::testing::NobodyProcess holder(
        orvix::testing::NobodyProcess::tcpListeners() +
            QStringLiteral("u = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
                           "u.bind(('::1', int(sys.argv[1]) + 0))\n"),
        {QString::number(tcp)});
    ASSERT_TRUE(holder.holding()) << holder.error();
    const QString tcpText = describePortHolder(PortProtocol::tcp, tcp);
    EXPECT_TRUE(tcpText.contains(QStringLiteral("nobody (uid 65534)"))) << tcpText.toStdString();
    if (::geteuid() == 0) EXPECT_TRUE(tcpText.contains(QStringLiteral("программа python3 (pid "))) << tcpText.toStdString();
    // The same number over UDP on ::1: the IPv6 table counts too, and a
    // TCP listener is not a UDP holder.
    const QString udpText = describePortHolder(PortProtocol::udp, tcp);
    EXPECT_TRUE(udpText.contains(QStringLiteral("uid 65534"))) << udpText.toStdString();
    EXPECT_EQ(describePortHolder(PortProtocol::udp, udp), QString());
}

}  // namespace
