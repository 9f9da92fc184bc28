// The program Tarvex.Velto as a whole: the real binary as a child on an
// Xvfb display of its own, against the test coordinator and a test board
// that serves a station session, with its program folder, state folder,
// ports and single-instance name private to the case. Clicks and keys go in
// through xdotool, as an operator's would.
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>

#include "overlay/protocol/ids.h"
#include "station/link/orvix_link.h"
#include "tests/common/nobody_process.h"
#include "tests/peers/board/control_service.h"
#include "tests/peers/board/test_board.h"
#include "tests/peers/coordinator/test_coordinator.h"
#include "tests/peers/station_board/station_board.h"
#include "tests/station/link/station_test_support.h"
#include "tests/station/telemetry_log_reader.h"

namespace {

using namespace std::chrono_literals;

constexpr int kWaitMs = 60000;
// From the window to the board's session: the link registers, the
// directory comes, the peer session is keyed; a sanitizer build on a
// loaded machine takes long for each.
constexpr int kSessionWaitMs = 120000;

bool waitUntil(const std::function<bool()>& predicate, int timeoutMs = kWaitMs) {
    return QTest::qWaitFor(predicate, timeoutMs);
}

// An Xvfb server on a display number of its own: the server takes the
// first free number under its own lock and names it on its standard
// output, so that parallel cases and other programs never share one.
class VirtualDisplay {
public:
    bool start() {
        // No reset when its last client leaves: a reset drops a client that
        // is still connecting, so a station started while an xdotool ends
        // would find no display. Its log goes to a file: a pipe that nothing
        // reads while the test waits on xdotool would stall it once full.
        if (!log_.open()) return false;
        server_.setStandardErrorFile(log_.fileName());
        server_.setProgram(QStringLiteral("Xvfb"));
        server_.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                              QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                              QStringLiteral("tcp"), QStringLiteral("-noreset")});
        server_.start();
        if (!server_.waitForStarted(10000)) return false;
        QByteArray out;
        waitUntil([&] {
            out += server_.readAllStandardOutput();
            return out.contains('\n') || server_.state() == QProcess::NotRunning;
        });
        bool ok = false;
        const int n = out.trimmed().toInt(&ok);
        if (!ok || server_.state() != QProcess::Running) return false;
        name_ = QStringLiteral(":%1").arg(n);
        return true;
    }
    ~VirtualDisplay() {
        server_.terminate();
        server_.waitForFinished(5000);
    }
    QString name() const { return name_; }
    QString log() const {
        QFile f(log_.fileName());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private:
    QTemporaryFile log_{QDir::tempPath() + QStringLiteral("/xvfb-XXXXXX.log")};
    QProcess server_;
    QString name_;
};

class Program : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

    void SetUp() override {
        ASSERT_TRUE(home.isValid() && appDir.isValid());
        ASSERT_TRUE(display.start()) << "Xvfb did not start";
        // The key storage of this process and of the child meet here.
        setenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8().constData(), 1);
        setenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8().constData(), 1);
        coordinator = std::make_unique<orvix::test::TestCoordinator>(orvix::test::CoordinatorSettings{});
        std::string error;
        ASSERT_TRUE(coordinator->start(error)) << error;
        instance = QStringLiteral("-test-%1").arg(QCoreApplication::applicationPid()) +
                   QString::number(reinterpret_cast<quintptr>(this), 16);
    }

    void TearDown() override {
        for (auto& p : programs)
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        if (board) board->stop();
        services.reset();
        board.reset();
    }

    void addBoard() {
        orvix::test::BoardSettings settings;
        settings.networkKey = coordinator->networkKey();
        settings.serial = "program-board";
        settings.name = "program-board";
        settings.echo = false;
        board = std::make_unique<orvix::test::TestBoard>(settings);
        control.attachTo(*board);
        services = std::make_unique<orvix::test::StationBoard>(*board, control,
                                                               orvix::test::lightStationBoardSettings());
        std::string error;
        ASSERT_TRUE(board->start(error)) << error;
        ASSERT_TRUE(board->waitFor([&] { return board->registered(); }, 20s));
    }

    void storeKey() {
        QString error;
        ASSERT_TRUE(OrvixLink::saveKey(QString::fromStdString(coordinator->networkKey()), &error))
            << error.toStdString();
    }

    QProcessEnvironment environment(bool withDisplay) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        if (withDisplay)
            env.insert(QStringLiteral("DISPLAY"), display.name());
        else
            env.remove(QStringLiteral("DISPLAY"));
        env.insert(QStringLiteral("TARVEX_TEST_APP_DIR"), appDir.path());
        env.insert(QStringLiteral("TARVEX_TEST_INSTANCE"), instance);
        // The leak checker's exclusions for the station as a child.
        env.insert(QStringLiteral("LSAN_OPTIONS"), QStringLiteral("suppressions=" TARVEX_LSAN_SUPPRESSIONS));
        env.insert(QStringLiteral("TARVEX_TEST_LOCAL_PORTS"),
                   QStringLiteral("%1,%2,%3,%4")
                       .arg(tarvex::test::freeTcpPort())
                       .arg(tarvex::test::freeTcpPort())
                       .arg(tarvex::test::freeTcpPort())
                       .arg(tarvex::test::freeTcpPort()));
        return env;
    }

    QProcess& launch(bool withDisplay = true) {
        return launchWith(QStringLiteral(TARVEX_PROGRAM), environment(withDisplay));
    }
    QProcess& launchWith(const QString& program, const QProcessEnvironment& env) {
        programs.push_back(std::make_unique<QProcess>());
        QProcess& p = *programs.back();
        p.setProcessEnvironment(env);
        p.setProgram(program);
        p.start();
        EXPECT_TRUE(p.waitForStarted(10000));
        return p;
    }

    // Runs xdotool on the case's display; its standard output.
    QString xdotool(const QStringList& args) const {
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display.name());
        tool.setProcessEnvironment(env);
        tool.start(QStringLiteral("xdotool"), args);
        tool.waitForFinished(10000);
        return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
    }

    // The id of a visible window whose title contains the text, now; empty
    // when there is none.
    QString visibleWindow(const QString& title) const {
        return xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), title})
            .section(QLatin1Char('\n'), 0, 0);
    }
    // The same, waited for.
    QString window(const QString& title) const {
        QString id;
        waitUntil([&] {
            id = visibleWindow(title);
            return !id.isEmpty();
        });
        return id;
    }

    QString exitTrace() const {
        QFile f(appDir.path() + QStringLiteral("/exit_trace.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    QTemporaryDir home;
    QTemporaryDir appDir;
    VirtualDisplay display;
    QString instance;
    std::unique_ptr<orvix::test::TestCoordinator> coordinator;
    orvix::test::ControlService control;
    std::unique_ptr<orvix::test::TestBoard> board;
    std::unique_ptr<orvix::test::StationBoard> services;
    std::vector<std::unique_ptr<QProcess>> programs;
};

TEST_F(Program, AStoredKeyStartsTheLinkAndTheBoardIsFlownFromItsTileUntilClosing) {
    addBoard();
    storeKey();
    QProcess& station = launch();
    const QString win = window(QStringLiteral("Tarvex.Velto"));
    ASSERT_FALSE(win.isEmpty()) << station.readAllStandardError().toStdString() << display.log().toStdString();
    // No window manager under Xvfb: the window takes the screen as a
    // maximized one would.
    xdotool({QStringLiteral("windowmove"), win, QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("windowsize"),
             win, QStringLiteral("100%"), QStringLiteral("100%")});

    // The one board's tile sits in the window's centre once the link has
    // registered and the directory has come; the window shows before that
    // (on a loaded machine many seconds before), and a click then meets the
    // panel's placeholder. So the tile is clicked until the station starts
    // the session, which it records in its telemetry log as a connection to
    // the control bridge's host; no click comes after that one, so none
    // lands on the session's video.
    std::vector<tarvex::test::tlog::LogRecord> log;
    QString logName;
    QString logError;
    const auto sessionLogged = [&] {
        if (!tarvex::test::tlog::readRunLog(appDir.path(), log, logName, logError, true)) return false;
        return std::any_of(log.begin(), log.end(), [](const auto& r) { return tarvex::test::tlog::letter(r) == 'C'; });
    };
    const bool started = waitUntil(
        [&] {
            if (sessionLogged()) return true;
            xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), win, QStringLiteral("640"),
                     QStringLiteral("400"), QStringLiteral("click"), QStringLiteral("1")});
            return QTest::qWaitFor(sessionLogged, 2000);
        },
        kSessionWaitMs);
    ASSERT_TRUE(started) << "no session start in the telemetry log (" << logError.toStdString() << "): "
                         << station.readAllStandardError().toStdString();
    // The run's log begins with the window's session start; the connection
    // names the bridge's host.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(tarvex::test::tlog::letter(log[0]), QLatin1Char('S'));
    EXPECT_EQ(log[1].payload, QByteArray("\x06\x09" "127.0.0.1", 11));
    // The board is taken once the peer session carries "TAKE": at once, or
    // (when that session is keyed only after the engine let the tags go)
    // with the first ping reply.
    ASSERT_TRUE(waitUntil([&] { return control.takenBy().has_value(); }, kSessionWaitMs))
        << "the board was not taken; it received GETS " << control.receivedWithTag("GETS").size() << " times, TAKE "
        << control.receivedWithTag("TAKE").size() << " times; " << station.readAllStandardError().toStdString();
    const quint64 stationId = *control.takenBy();
    EXPECT_EQ(control.receivedWithTag("GETS").size(), 1u);
    // Video and telemetry flow to it, and its pings are answered.
    ASSERT_TRUE(waitUntil([&] {
        const auto c = services->counts();
        return c.videoPackets > 50 && c.mavlinkFrames > 5 && c.pingsAnswered >= 3;
    }));
    QByteArray err;
    ASSERT_TRUE(waitUntil([&] {
        err += station.readAllStandardError();
        return err.count("Ping: ") >= 2;
    })) << err.toStdString();

    // R records the video into the records folder beside the program. The
    // station takes R only while decoded frames come; on a loaded machine
    // the board's first packets may not have been shown yet, so R is pressed
    // again until the station says it prepared a recording, never after.
    const QString records = appDir.path() + QStringLiteral("/records");
    ASSERT_TRUE(waitUntil([&] {
        xdotool({QStringLiteral("key"), QStringLiteral("--window"), win, QStringLiteral("r")});
        return QTest::qWaitFor(
            [&] {
                err += station.readAllStandardError();
                return err.contains("Recording prepared:");
            },
            3000);
    })) << err.toStdString();
    ASSERT_TRUE(waitUntil([&] { return !QDir(records).entryList(QDir::Files).isEmpty(); }))
        << (err + station.readAllStandardError()).toStdString();
    xdotool({QStringLiteral("key"), QStringLiteral("--window"), win, QStringLiteral("r")});

    // Escape closes; while the link is up it asks first, and Yes sends
    // "FREE" and ends the program cleanly. On a loaded machine a ping may
    // have timed out meanwhile: then it closes without asking, as it must
    // while the link is down, and still sends "FREE".
    xdotool({QStringLiteral("key"), QStringLiteral("--window"), win, QStringLiteral("Escape")});
    QString box;
    ASSERT_TRUE(waitUntil([&] {
        if (station.state() == QProcess::NotRunning) return true;
        box = visibleWindow(QStringLiteral("Выход"));
        return !box.isEmpty();
    })) << "neither a box nor an end: " << station.readAllStandardError().right(3000).toStdString();
    if (box.isEmpty()) {
        err += station.readAllStandardError();
        const qsizetype lastTimeout = err.lastIndexOf("Ping timeout");
        // How it ended tells a close without the question from a station
        // killed from outside (a crash, the out-of-memory killer).
        ASSERT_TRUE(lastTimeout >= 0 && lastTimeout > err.lastIndexOf("Ping: "))
            << "closed without asking while the link was up (exit status " << station.exitStatus() << ", code "
            << station.exitCode() << "; exit trace: " << exitTrace().toStdString() << "): " << err.right(3000).toStdString();
    } else {
        // A key sent before the box has its focus is lost: pressed until
        // the program has ended.
        ASSERT_TRUE(waitUntil([&] {
            xdotool({QStringLiteral("key"), QStringLiteral("--window"), box, QStringLiteral("Return")});
            return station.waitForFinished(1000);
        })) << station.readAllStandardError().toStdString() << exitTrace().toStdString();
    }
    EXPECT_EQ(station.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(station.exitCode(), 0) << station.readAllStandardError().toStdString();
    EXPECT_FALSE(control.takenBy().has_value());
    const auto frees = control.receivedWithTag("FREE");
    ASSERT_FALSE(frees.empty());
    EXPECT_EQ(frees.back().from, stationId);
    EXPECT_FALSE(exitTrace().contains(QStringLiteral("CRASH")));
    const auto files = QDir(records).entryInfoList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    EXPECT_GT(files.first().size(), 0);
}

TEST_F(Program, WithoutAKeyItAsksForOneAndASecondCopyIsRefused) {
    QProcess& first = launch();
    ASSERT_FALSE(window(QStringLiteral("Подключение")).isEmpty())
        << first.readAllStandardError().toStdString() << display.log().toStdString();

    // The second copy of the same installation stops before any window.
    QProcess& second = launch(false);
    ASSERT_TRUE(second.waitForFinished(kWaitMs));
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_TRUE(QString::fromUtf8(second.readAllStandardError()).contains(QStringLiteral("Tarvex.Velto уже запущен!")));
    EXPECT_EQ(first.state(), QProcess::Running);

    // Once the first has gone, a copy starts again.
    first.kill();
    first.waitForFinished(5000);
    QProcess& third = launch();
    EXPECT_FALSE(window(QStringLiteral("Подключение")).isEmpty());
    EXPECT_EQ(third.state(), QProcess::Running);
}

TEST_F(Program, ACrashWritesOneTraceLine) {
    QProcess& station = launch();
    ASSERT_FALSE(window(QStringLiteral("Подключение")).isEmpty())
        << station.readAllStandardError().toStdString() << display.log().toStdString();
    ::kill(static_cast<pid_t>(station.processId()), SIGSEGV);
    ASSERT_TRUE(station.waitForFinished(kWaitMs));
    EXPECT_EQ(station.exitStatus(), QProcess::CrashExit);
    const QStringList lines = exitTrace().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1) << exitTrace().toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral("CRASH"))) << lines.first().toStdString();
}

// Another user of the machine holds the lock's old machine-wide name, its
// own per-user name and even this user's: the station starts all the same,
// and its own second copy is still refused.
TEST_F(Program, AnotherUsersLockNamesDoNotKeepItOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold the names as another user";
    const QString base = QStringLiteral("Tarvex_Instance_Check");
    const orvix::testing::NobodyProcess holder(
        orvix::testing::NobodyProcess::abstractListeners(),
        {base + instance, base + QStringLiteral("-65534") + instance, base + QStringLiteral("-0") + instance});
    ASSERT_TRUE(holder.holding()) << holder.error();
    QProcess& first = launch();
    ASSERT_FALSE(window(QStringLiteral("Подключение")).isEmpty())
        << first.readAllStandardError().toStdString() << display.log().toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);
    QProcess& second = launch(false);
    ASSERT_TRUE(second.waitForFinished(kWaitMs));
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_TRUE(QString::fromUtf8(second.readAllStandardError()).contains(QStringLiteral("Tarvex.Velto уже запущен!")));
}

// A program folder that every user may write is named to the operator once
// at start-up, in a box and in the logs; the station then goes on.
TEST_F(Program, AnUnsafeProgramFolderIsToldOnce) {
    ASSERT_EQ(::chmod(QFile::encodeName(appDir.path()).constData(), 0777), 0);
    QProcess& station = launch();
    const QString box = window(QStringLiteral("Предупреждение"));
    ASSERT_FALSE(box.isEmpty()) << station.readAllStandardError().toStdString() << display.log().toStdString();
    const QString said = QStringLiteral("Папка программы %1 небезопасна: в неё могут писать все пользователи")
                             .arg(appDir.path());
    EXPECT_TRUE(tarvex::test::logLinesIn(appDir.path()).filter(said).size() == 1)
        << tarvex::test::logLinesIn(appDir.path()).join('\n').toStdString();
    QByteArray err;
    EXPECT_TRUE(waitUntil([&] {
        err += station.readAllStandardError();
        return QString::fromUtf8(err).contains(said);
    })) << err.toStdString();
    // Once it is closed, the start goes on to the key entry.
    ASSERT_TRUE(waitUntil([&] {
        xdotool({QStringLiteral("key"), QStringLiteral("--window"), box, QStringLiteral("Return")});
        return QTest::qWaitFor([&] { return !visibleWindow(QStringLiteral("Подключение")).isEmpty(); }, 1000);
    })) << station.readAllStandardError().toStdString();
    EXPECT_EQ(station.state(), QProcess::Running);
    EXPECT_EQ(QString::fromUtf8(err + station.readAllStandardError()).count(said), 1);
}

// A Qt plugin in the program's folder, where Qt looks too: in its own
// plugin subfolder, or in a folder that a qt.conf beside the program names
// (with Qt's platforms linked in, so that Qt starts from there). Qt loads it
// when the station reads its window icon. The operator's own folder keeps
// Qt's usual lookup, and the plugin runs; planted by another user in a
// folder that every user may write, it never runs, and the station starts
// all the same with Qt's own plugins.
TEST_F(Program, QtTakesNoPluginFromAnUnsafeFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant as another user";
    const QString inIconEngines = QStringLiteral(
        "import os, shutil, sys\n"
        "os.mkdir(sys.argv[1] + '/iconengines')\n"
        "shutil.copy(sys.argv[2], sys.argv[1] + '/iconengines/')\n");
    const QString inQtConf = QStringLiteral(
        "import os, shutil, sys\n"
        "qt = sys.argv[1] + '/qt'\n"
        "os.makedirs(qt + '/iconengines')\n"
        "os.symlink(sys.argv[3] + '/platforms', qt + '/platforms')\n"
        "shutil.copy(sys.argv[2], qt + '/iconengines/')\n"
        "with open(sys.argv[1] + '/qt.conf', 'w') as f:\n"
        "    f.write('[Paths]\\nPlugins=' + qt + '\\n')\n");
    const struct {
        const char* name;
        bool unsafe;       // every user may write the folder; else the operator's alone
        QString plant;     // run with the folder, the plugin and Qt's plugin folder
        bool runs;
    } cases[] = {
        {"the operator's own plugin", false, inIconEngines, true},
        {"planted in the icon engines", true, inIconEngines, false},
        {"planted where a qt.conf points", true, inQtConf, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/tarvex-program-XXXXXX"));
        ASSERT_TRUE(folder.isValid());
        const QString program = folder.path() + QStringLiteral("/Tarvex.Velto");
        ASSERT_TRUE(QFile::copy(QStringLiteral(TARVEX_PROGRAM), program));
        const QString marker = home.path() + QStringLiteral("/planted-plugin-ran");
        QFile::remove(marker);
        const QStringList arguments{folder.path(), QStringLiteral(TARVEX_PLANTED_PLUGIN),
                                    QLibraryInfo::path(QLibraryInfo::PluginsPath)};
        if (c.unsafe) {
            ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0777), 0);
            const orvix::testing::NobodyProcess planter(c.plant, arguments);
            ASSERT_TRUE(planter.holding()) << planter.error();
        } else {
            QProcess planter;
            planter.start(QStringLiteral("/usr/bin/python3"), QStringList{QStringLiteral("-c"), c.plant} + arguments);
            ASSERT_TRUE(planter.waitForFinished(30000));
            ASSERT_EQ(planter.exitCode(), 0) << planter.readAllStandardError().toStdString();
        }

        QProcessEnvironment env = environment(true);
        env.insert(QStringLiteral("TARVEX_TEST_APP_DIR"), folder.path());
        env.insert(QStringLiteral("TARVEX_TEST_PLANTED_MARKER"), marker);
        QProcess& station = launchWith(program, env);
        if (c.unsafe) {
            const QString box = window(QStringLiteral("Предупреждение"));
            ASSERT_FALSE(box.isEmpty()) << "running " << (station.state() == QProcess::Running) << ", exit code "
                                        << station.exitCode() << ": " << station.readAllStandardError().toStdString()
                                        << display.log().toStdString();
            ASSERT_TRUE(waitUntil([&] {
                xdotool({QStringLiteral("key"), QStringLiteral("--window"), box, QStringLiteral("Return")});
                return QTest::qWaitFor([&] { return !visibleWindow(QStringLiteral("Подключение")).isEmpty(); }, 1000);
            })) << station.readAllStandardError().toStdString();
        } else {
            ASSERT_FALSE(window(QStringLiteral("Подключение")).isEmpty()) << station.readAllStandardError().toStdString();
        }
        // The window icon was read before the window showed.
        EXPECT_EQ(QFile::exists(marker), c.runs);
        EXPECT_EQ(station.state(), QProcess::Running);
        // Gone before the next case's copy takes the single-instance name.
        station.kill();
        ASSERT_TRUE(station.waitForFinished(kWaitMs));
    }
}

}  // namespace
