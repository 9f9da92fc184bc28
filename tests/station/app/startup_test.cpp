// The start-up layers of Tarvex.Velto one by one: the GStreamer environment,
// the single-instance lock, the pointing-hand cursor, Qt's Russian texts and
// the program's test switches.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "station/app/crash_trace.h"
#include "station/app/gst_environment.h"
#include "station/app/hand_cursor_filter.h"
#include "station/app/program_folder.h"
#include "station/app/qt_translation.h"
#include "station/app/single_instance.h"
#include "station/app/test_overrides.h"
#include "tests/station/base/planted_link.h"

namespace {

// Sets or clears a variable for the scope, then puts the old value back.
class ScopedEnv {
public:
    // The old value is read before the new one is set. Its presence is asked apart, since qgetenv
    // returns an empty array both for an unset variable and for an empty one.
    ScopedEnv(const char* name, std::optional<QByteArray> value) : name_(name) {
        if (qEnvironmentVariableIsSet(name)) old_ = qgetenv(name);
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            qputenv(name_, *old_);
        else
            qunsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    // No value means the variable was unset before, so the destructor removes it instead of
    // leaving it set but empty.
    std::optional<QByteArray> old_;
};

TEST(Startup, GstDebugSwitch) {
    const struct {
        std::optional<QByteArray> tarvexDebug, gstDebug;
        std::optional<QByteArray> expected;
    } cases[] = {
        {QByteArray(""), std::nullopt, QByteArray("3")},       // set but empty still counts
        {QByteArray("yes"), QByteArray("5"), QByteArray("3")},  // replaces a level given
        {std::nullopt, QByteArray("5"), QByteArray("5")},       // unset: left as it is
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv a("TARVEX_GST_DEBUG", c.tarvexDebug);
        // The switch under test writes GST_DEBUG itself. This guard undoes that write at the end
        // of the row, so the next row starts from its own values.
        ScopedEnv b("GST_DEBUG", c.gstDebug);
        applyGstDebugSwitch();
        // Presence is compared first, because the value alone could not tell "left unset" from
        // "set to empty".
        EXPECT_EQ(qEnvironmentVariableIsSet("GST_DEBUG"), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(qgetenv("GST_DEBUG"), *c.expected);
        }
    }
}

TEST(Startup, PluginFolderOnlyWhenShipped) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // A fixed PATH makes the expected result exact, whatever the machine running the test has.
    ScopedEnv path("PATH", QByteArray("/usr/bin:/bin"));
    ScopedEnv plugins("GST_PLUGIN_PATH", QByteArray("/opt/own"));
    ScopedEnv system("GST_PLUGIN_SYSTEM_PATH", std::nullopt);

    // No "gstreamer-1.0" beside the program: Debian's plugins as the
    // environment says.
    preparePluginEnvironment(folder.path());
    // The program folder goes in front of the old PATH even when it ships no plugins.
    EXPECT_EQ(qgetenv("PATH"), (folder.path() + QStringLiteral(":/usr/bin:/bin")).toUtf8());
    EXPECT_EQ(qgetenv("GST_PLUGIN_PATH"), QByteArray("/opt/own"));
    EXPECT_FALSE(qEnvironmentVariableIsSet("GST_PLUGIN_SYSTEM_PATH"));

    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("gstreamer-1.0")));
    preparePluginEnvironment(folder.path());
    const QByteArray shipped = (folder.path() + QStringLiteral("/gstreamer-1.0")).toUtf8();
    // Both variables now name the shipped folder alone: the earlier "/opt/own" is replaced, not
    // extended.
    EXPECT_EQ(qgetenv("GST_PLUGIN_PATH"), shipped);
    EXPECT_EQ(qgetenv("GST_PLUGIN_SYSTEM_PATH"), shipped);
}

TEST(Startup, OneHolderOfTheLockAtATime) {
    // The lock file goes to a state directory of the test's own.
    QTemporaryDir home;
    // Declared after the folder and before the lock objects, so on leaving, the locks go first,
    // then the variable is restored, then the folder is removed.
    ScopedEnv data("XDG_DATA_HOME", home.path().toUtf8());
    // The effective user id is appended, so for uid 1000 "x" becomes "x-1000" and two users do not
    // compete for one name.
    EXPECT_EQ(SingleInstance::perUserName(QStringLiteral("x")), QStringLiteral("x-%1").arg(::geteuid()));
    const QString name = QStringLiteral("tarvex-startup-test-%1").arg(QCoreApplication::applicationPid());
    SingleInstance first, second, other;
    ASSERT_TRUE(first.acquire(name));
    // The holder is in the same process, so the refusal must work between two objects and not just
    // between two processes.
    EXPECT_FALSE(second.acquire(name));
    EXPECT_TRUE(other.acquire(name + QStringLiteral("-other")));
    first.release();
    // The lock is free as soon as release() returns, while the first object still lives.
    EXPECT_TRUE(second.acquire(name));
    // The first object holds nothing by now, so it is the empty name that is refused.
    EXPECT_FALSE(first.acquire(QString()));
}

// A fatal signal's line in exit_trace.log: in a private file, and never
// through a link that "nobody" left at the name in a program folder that
// every user may write.
TEST(Startup, CrashTraceIsPrivateAndNeverFollowsAPlantedLink) {
    tarvex::test::PlantedLinkRig rig;
    ASSERT_TRUE(rig.ok());
    const auto crashIn = [](const QString& folder) {
        // The crash happens in a forked child, so the signal ends that process and the test goes
        // on to read what it left.
        const pid_t child = ::fork();
        if (child == 0) {
            installCrashHandlers(folder + QStringLiteral("/exit_trace.log"));
            ::raise(SIGSEGV);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // The handler must still let the process die of the signal. A handler that exited
        // normally, or a raise that returned and reached _exit(0), would make this false.
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
    };
    QTemporaryDir own;
    ASSERT_TRUE(crashIn(own.path()));
    QFile trace(own.path() + QStringLiteral("/exit_trace.log"));
    ASSERT_TRUE(trace.open(QIODevice::ReadOnly));
    // The code is the signal number in hex: SIGSEGV is 11, hence 0x0000000b.
    EXPECT_TRUE(trace.readAll().contains("CRASH (SEH): code=0x0000000b"));
    EXPECT_EQ(tarvex::test::modeOf(trace.fileName()), 0600u);

    // plant() returns an empty string on success and otherwise the step that failed, which the
    // assertion then prints.
    ASSERT_EQ(rig.plant(QStringLiteral("exit_trace.log"), rig.secretFile()), "");
    ASSERT_TRUE(crashIn(rig.appDir()));
    // Compares the content, the 0600 mode and the emptiness of the root-only folder, so a line
    // appended through the link or a changed mode would show.
    EXPECT_TRUE(rig.secretsUntouched());
}

// A program folder that others can change is kept out of PATH and out of
// GStreamer's plugin path, and the operator is told why.
TEST(Startup, AnUnsafeProgramFolderIsNotSearched) {
    tarvex::test::PlantedLinkRig rig;  // its program folder is 0777
    ASSERT_TRUE(rig.ok());
    QTemporaryDir groupWritable, theirs;
    // 0770 gives write to the group but not to others, so this row reaches the group's reason. The
    // rig's 0777 folder has both bits and expects the reason about all users.
    ASSERT_EQ(::chmod(QFile::encodeName(groupWritable.path()).constData(), 0770), 0);
    // Only root can give a folder away. Run as another user, the third folder stays the test's own
    // with the temporary folder's private mode, and its row expects acceptance.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(QFile::encodeName(theirs.path()).constData(), 65534, 65534), 0);
    }
    const struct {
        QString folder;
        bool trusted;
        const char* reason;
    } cases[] = {
        {rig.appDir(), false, "в неё могут писать все пользователи"},
        {groupWritable.path(), false, "в неё может писать группа"},
        {theirs.path(), !root, "папка принадлежит другому пользователю (uid 65534)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        // With a plugin folder present, the plugin variables can stay unset only because of the
        // folder's permissions or owner, not because nothing was shipped.
        ASSERT_TRUE(QDir(c.folder).mkdir(QStringLiteral("gstreamer-1.0")));
        const FolderTrust trust = checkProgramFolder(c.folder);
        EXPECT_EQ(trust.trusted, c.trusted);
        // An accepted folder has no reason to compare, and the checks below expect the environment
        // to be left alone.
        if (c.trusted) continue;
        EXPECT_EQ(trust.reason, QString::fromUtf8(c.reason));
        EXPECT_TRUE(programFolderWarning(c.folder, trust).contains(c.folder + QStringLiteral(" небезопасна: ") + trust.reason));
        ScopedEnv path("PATH", QByteArray("/usr/bin:/bin"));
        ScopedEnv plugins("GST_PLUGIN_PATH", std::nullopt);
        ScopedEnv system("GST_PLUGIN_SYSTEM_PATH", std::nullopt);
        preparePluginEnvironment(c.folder);
        EXPECT_EQ(qgetenv("PATH"), QByteArray("/usr/bin:/bin"));
        EXPECT_FALSE(qEnvironmentVariableIsSet("GST_PLUGIN_PATH"));
        EXPECT_FALSE(qEnvironmentVariableIsSet("GST_PLUGIN_SYSTEM_PATH"));
    }
}

TEST(Startup, ButtonsAndComboBoxesShowThePointingHand) {
    auto* filter = new HandCursorFilter(qApp);
    // Installed before the widgets exist, so the filter sees every event they get, their polishing
    // included.
    qApp->installEventFilter(filter);
    QWidget window;
    auto* push = new QPushButton(QStringLiteral("ok"), &window);
    auto* tool = new QToolButton(&window);
    auto* check = new QCheckBox(&window);
    auto* combo = new QComboBox(&window);
    auto* label = new QLabel(QStringLiteral("text"), &window);
    window.show();
    for (QWidget* w : std::initializer_list<QWidget*>{push, tool, check, combo}) {
        // Delivers the polish event now if the widget has not had it yet, so the cursor is read
        // after that step.
        w->ensurePolished();
        EXPECT_EQ(w->cursor().shape(), Qt::PointingHandCursor) << w->metaObject()->className();
    }
    label->ensurePolished();
    // The label is the counterexample: a filter that changed every widget would fail here.
    EXPECT_EQ(label->cursor().shape(), Qt::ArrowCursor);
    // Destroying the filter also takes it off the application, which outlives this test.
    delete filter;
}

TEST(Startup, QtsOwnTextsInRussianWhateverTheLocale) {
    // The test runs in the C locale, whose names find no file: the plain
    // name must still load.
    QLocale::setDefault(QLocale::c());
    ASSERT_TRUE(installQtTranslation(*qApp));
    // translate() returns the source text when it finds nothing, so a missing translation would
    // show up as "Cancel".
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Отмена"));
}

TEST(Startup, TestSwitches) {
    {
        // All three switches are cleared first, so values in the caller's environment cannot reach
        // the check of the defaults.
        ScopedEnv a("TARVEX_TEST_APP_DIR", std::nullopt);
        ScopedEnv b("TARVEX_TEST_LOCAL_PORTS", std::nullopt);
        ScopedEnv c("TARVEX_TEST_INSTANCE", std::nullopt);
        const TestOverrides none = readTestOverrides();
        EXPECT_TRUE(none.appDir.isEmpty());
        EXPECT_FALSE(none.ports.has_value());
        EXPECT_TRUE(none.instanceSuffix.isEmpty());
    }
    // A list counts only as a whole: exactly four numbers, each from 1 to 65535. One bad entry,
    // such as 65536, 0 or "x", drops all four.
    const struct {
        const char* ports;
        std::optional<LocalPorts> expected;
    } cases[] = {
        {"1,2,3,4", LocalPorts{1, 2, 3, 4}},
        {"1,2,3", std::nullopt},
        {"1,2,3,65536", std::nullopt},
        {"1,2,x,4", std::nullopt},
        {"0,2,3,4", std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv a("TARVEX_TEST_LOCAL_PORTS", QByteArray(c.ports));
        const TestOverrides o = readTestOverrides();
        // Stops the test on a mismatch, so the fields below are never read from an empty optional.
        ASSERT_EQ(o.ports.has_value(), c.expected.has_value()) << c.ports;
        if (c.expected) {
            // The four ports differ in the accepted row, so two fields filled in the wrong order
            // would be caught.
            EXPECT_EQ(o.ports->bridge, c.expected->bridge);
            EXPECT_EQ(o.ports->video, c.expected->video);
            EXPECT_EQ(o.ports->ssh, c.expected->ssh);
            EXPECT_EQ(o.ports->sshFallback, c.expected->sshFallback);
        }
    }
}

}  // namespace
