// The logging categories, the verbose switch (worked out once per process,
// so each case that needs a fresh switch asks in a child), the exit trace
// and the program folder's line writer.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "station/link/app_dir.h"
#include "station/link/local_ports.h"
#include "station/link/log_categories.h"

namespace {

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

}  // namespace
