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

#include <memory>
#include <optional>

#include "station/app/gst_environment.h"
#include "station/app/hand_cursor_filter.h"
#include "station/app/qt_translation.h"
#include "station/app/single_instance.h"
#include "station/app/test_overrides.h"

namespace {

// Sets or clears a variable for the scope, then puts the old value back.
class ScopedEnv {
public:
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
    const char* name_;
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
        ScopedEnv b("GST_DEBUG", c.gstDebug);
        applyGstDebugSwitch();
        EXPECT_EQ(qEnvironmentVariableIsSet("GST_DEBUG"), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(qgetenv("GST_DEBUG"), *c.expected);
        }
    }
}

TEST(Startup, PluginFolderOnlyWhenShipped) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    ScopedEnv path("PATH", QByteArray("/usr/bin:/bin"));
    ScopedEnv plugins("GST_PLUGIN_PATH", QByteArray("/opt/own"));
    ScopedEnv system("GST_PLUGIN_SYSTEM_PATH", std::nullopt);

    // No "gstreamer-1.0" beside the program: Debian's plugins as the
    // environment says.
    preparePluginEnvironment(folder.path());
    EXPECT_EQ(qgetenv("PATH"), (folder.path() + QStringLiteral(":/usr/bin:/bin")).toUtf8());
    EXPECT_EQ(qgetenv("GST_PLUGIN_PATH"), QByteArray("/opt/own"));
    EXPECT_FALSE(qEnvironmentVariableIsSet("GST_PLUGIN_SYSTEM_PATH"));

    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("gstreamer-1.0")));
    preparePluginEnvironment(folder.path());
    const QByteArray shipped = (folder.path() + QStringLiteral("/gstreamer-1.0")).toUtf8();
    EXPECT_EQ(qgetenv("GST_PLUGIN_PATH"), shipped);
    EXPECT_EQ(qgetenv("GST_PLUGIN_SYSTEM_PATH"), shipped);
}

TEST(Startup, OneHolderOfTheLockAtATime) {
    const QString name = QStringLiteral("tarvex-startup-test-%1").arg(QCoreApplication::applicationPid());
    SingleInstance first, second, other;
    ASSERT_TRUE(first.acquire(name));
    EXPECT_FALSE(second.acquire(name));
    EXPECT_TRUE(other.acquire(name + QStringLiteral("-other")));
    first.release();
    EXPECT_TRUE(second.acquire(name));
    EXPECT_FALSE(first.acquire(QString()));
}

TEST(Startup, ButtonsAndComboBoxesShowThePointingHand) {
    auto* filter = new HandCursorFilter(qApp);
    qApp->installEventFilter(filter);
    QWidget window;
    auto* push = new QPushButton(QStringLiteral("ok"), &window);
    auto* tool = new QToolButton(&window);
    auto* check = new QCheckBox(&window);
    auto* combo = new QComboBox(&window);
    auto* label = new QLabel(QStringLiteral("text"), &window);
    window.show();
    for (QWidget* w : std::initializer_list<QWidget*>{push, tool, check, combo}) {
        w->ensurePolished();
        EXPECT_EQ(w->cursor().shape(), Qt::PointingHandCursor) << w->metaObject()->className();
    }
    label->ensurePolished();
    EXPECT_EQ(label->cursor().shape(), Qt::ArrowCursor);
    delete filter;
}

TEST(Startup, QtsOwnTextsInRussianWhateverTheLocale) {
    // The test runs in the C locale, whose names find no file: the plain
    // name must still load.
    QLocale::setDefault(QLocale::c());
    ASSERT_TRUE(installQtTranslation(*qApp));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Отмена"));
}

TEST(Startup, TestSwitches) {
    {
        ScopedEnv a("TARVEX_TEST_APP_DIR", std::nullopt);
        ScopedEnv b("TARVEX_TEST_LOCAL_PORTS", std::nullopt);
        ScopedEnv c("TARVEX_TEST_INSTANCE", std::nullopt);
        const TestOverrides none = readTestOverrides();
        EXPECT_TRUE(none.appDir.isEmpty());
        EXPECT_FALSE(none.ports.has_value());
        EXPECT_TRUE(none.instanceSuffix.isEmpty());
    }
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
        ASSERT_EQ(o.ports.has_value(), c.expected.has_value()) << c.ports;
        if (c.expected) {
            EXPECT_EQ(o.ports->bridge, c.expected->bridge);
            EXPECT_EQ(o.ports->video, c.expected->video);
            EXPECT_EQ(o.ports->ssh, c.expected->ssh);
            EXPECT_EQ(o.ports->sshFallback, c.expected->sshFallback);
        }
    }
}

}  // namespace
