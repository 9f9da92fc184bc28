// The program Tarvex.Velto as a whole: the real binary as a child on an
// Xvfb display of its own, against the test coordinator and a test board
// that serves a station session, with its program folder, state folder,
// ports and single-instance name private to the case. Clicks and keys go in
// through xdotool, as an operator's would.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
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
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>

#include "overlay/protocol/crypto.h"
#include "overlay/protocol/ids.h"
#include "station/board/keyblob.h"
#include "station/link/orvix_link.h"
#include "tests/common/nobody_process.h"
#include "tests/peers/board/control_service.h"
#include "tests/peers/board/test_board.h"
#include "tests/peers/coordinator/test_coordinator.h"
#include "tests/peers/station_board/station_board.h"
#include "tests/station/video/recording_length.h"
#include "tests/station/base/station_test_support.h"
#include "tests/station/telemetry_log_reader.h"

namespace {

using namespace std::chrono_literals;

constexpr int kWaitMs = 60000;
// One picture of the test board's video (lightStationBoardSettings: 15 a
// second).
constexpr double kBoardFrameSeconds = 1.0 / 15;
// How long the station waits at most for a recording's end to reach its
// file.
constexpr qint64 kRecordingEndLimitMs = 3000;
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
    // The display goes at once, as a server that dies does.
    void kill() {
        server_.kill();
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

// Reads the recording through a real demuxer and decoder to its end: empty
// when it played to the end of stream with pictures, else why not.
std::string playsToItsEnd(const QString& file) {
    const QByteArray location = file.toUtf8();
    GstElement* pipeline = gst_pipeline_new("playback");
    GstElement* source = gst_element_factory_make("filesrc", nullptr);
    GstElement* demux = gst_element_factory_make("qtdemux", nullptr);
    GstElement* parse = gst_element_factory_make("h264parse", nullptr);
    GstElement* decode = gst_element_factory_make("avdec_h264", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (!pipeline || !source || !demux || !parse || !decode || !sink) return "a GStreamer element is missing";
    g_object_set(source, "location", location.constData(), nullptr);
    g_object_set(sink, "signal-handoffs", TRUE, "sync", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, demux, parse, decode, sink, nullptr);
    gst_element_link(source, demux);
    gst_element_link_many(parse, decode, sink, nullptr);
    g_signal_connect(demux, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer parser) {
                         GstPad* input = gst_element_get_static_pad(GST_ELEMENT(parser), "sink");
                         if (!gst_pad_is_linked(input)) gst_pad_link(pad, input);
                         gst_object_unref(input);
                     }),
                     parse);
    std::atomic<int> pictures{0};
    g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer count) {
                         ++*static_cast<std::atomic<int>*>(count);
                     }),
                     &pictures);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                     GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    std::string why;
    if (!message) {
        why = "no end of stream within 60 s";
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        why = std::string("error: ") + (error ? error->message : "?");
        g_clear_error(&error);
    }
    if (message) gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (why.empty() && pictures.load() == 0) why = "no pictures";
    return why;
}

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

    // A session flown from the station's window, as an operator would:
    // the board taken, video, telemetry and pings flowing, and a recording
    // running in the program folder's records.
    struct Flight {
        QString win;
        quint64 stationId = 0;
        // The station's standard error so far.
        QByteArray err;
        QString recording;
    };
    void flyAndRecord(QProcess& station, const QString& folder, Flight& flight) {
        const std::size_t getsBefore = control.receivedWithTag("GETS").size();
        flight.win = window(QStringLiteral("Tarvex.Velto"));
        ASSERT_FALSE(flight.win.isEmpty()) << station.readAllStandardError().toStdString()
                                           << display.log().toStdString();
        const QString& win = flight.win;
        // No window manager under Xvfb: the window takes the screen as a
        // maximized one would.
        xdotool({QStringLiteral("windowmove"), win, QStringLiteral("0"), QStringLiteral("0"),
                 QStringLiteral("windowsize"), win, QStringLiteral("100%"), QStringLiteral("100%")});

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
            if (!tarvex::test::tlog::readRunLog(folder, log, logName, logError, true)) return false;
            return std::any_of(log.begin(), log.end(),
                               [](const auto& r) { return tarvex::test::tlog::letter(r) == 'C'; });
        };
        const bool started = waitUntil(
            [&] {
                if (sessionLogged()) return true;
                xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), win, QStringLiteral("640"),
                         QStringLiteral("400"), QStringLiteral("click"), QStringLiteral("1")});
                return QTest::qWaitFor(sessionLogged, 2000);
            },
            kSessionWaitMs);
        ASSERT_TRUE(started) << "no session start in the telemetry log (" << logError.toStdString()
                             << "): " << station.readAllStandardError().toStdString();
        // The run's log begins with the window's session start; the connection
        // names the bridge's host.
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(tarvex::test::tlog::letter(log[0]), QLatin1Char('S'));
        EXPECT_EQ(log[1].payload, QByteArray("\x06\x09" "127.0.0.1", 11));
        // The board is taken once the peer session carries "TAKE": at once, or
        // (when that session is keyed only after the engine let the tags go)
        // with the first ping reply.
        ASSERT_TRUE(waitUntil([&] { return control.takenBy().has_value(); }, kSessionWaitMs))
            << "the board was not taken; it received GETS " << control.receivedWithTag("GETS").size()
            << " times, TAKE " << control.receivedWithTag("TAKE").size() << " times; "
            << station.readAllStandardError().toStdString();
        flight.stationId = *control.takenBy();
        EXPECT_EQ(control.receivedWithTag("GETS").size() - getsBefore, 1u);
        // Video and telemetry flow to it, and its pings are answered.
        const auto before = services->counts();
        ASSERT_TRUE(waitUntil([&] {
            const auto c = services->counts();
            return c.videoPackets > before.videoPackets + 50 && c.mavlinkFrames > before.mavlinkFrames + 5 &&
                   c.pingsAnswered >= before.pingsAnswered + 3;
        }));
        QByteArray& err = flight.err;
        ASSERT_TRUE(waitUntil([&] {
            err += station.readAllStandardError();
            return err.count("Ping: ") >= 2;
        })) << err.toStdString();

        // R records the video into the records folder beside the program. The
        // station takes R only while decoded frames come; on a loaded machine
        // the board's first packets may not have been shown yet, so R is pressed
        // again until the station says it prepared a recording, never after.
        const QString records = folder + QStringLiteral("/records");
        ASSERT_TRUE(waitUntil([&] {
            xdotool({QStringLiteral("key"), QStringLiteral("--window"), win, QStringLiteral("r")});
            return QTest::qWaitFor(
                [&] {
                    err += station.readAllStandardError();
                    return err.contains("Recording prepared:");
                },
                3000);
        })) << err.toStdString();
        ASSERT_TRUE(waitUntil([&] {
            const auto files = QDir(records).entryInfoList(QDir::Files);
            if (files.isEmpty() || files.first().size() == 0) return false;
            flight.recording = files.first().absoluteFilePath();
            return true;
        })) << (err + station.readAllStandardError()).toStdString();
    }

    // The board is free again and this station's last message to it was
    // "FREE".
    void expectFreedBy(quint64 stationId) {
        EXPECT_TRUE(waitUntil([&] { return !control.takenBy().has_value(); }))
            << "the board stays taken by " << control.takenBy().value_or(0);
        const auto frees = control.receivedWithTag("FREE");
        ASSERT_FALSE(frees.empty());
        EXPECT_EQ(frees.back().from, stationId);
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
        // The leak checker's exclusions for the station as a child. Its
        // runtime (clang 14) also records each dynamic TLS block from
        // __tls_get_addr and takes one that happens to start 16 bytes into a
        // page for an old glibc's block with a header, reading its bounds
        // from the bytes before it: the check at exit then scans a made-up
        // range and its tracer faults ("Tracer caught signal 11", no report).
        // Not recording them loses no roots: this glibc allocates those
        // blocks from the loader with malloc, and the checker keeps the
        // loader's allocations as reachable and scans them.
        env.insert(QStringLiteral("LSAN_OPTIONS"),
                   QStringLiteral("suppressions=" TARVEX_LSAN_SUPPRESSIONS ":intercept_tls_get_addr=0"));
        // The control bridge and the video are UDP ports, the SSH
        // listeners TCP ones: each is found free for its own protocol.
        env.insert(QStringLiteral("TARVEX_TEST_LOCAL_PORTS"),
                   QStringLiteral("%1,%2,%3,%4")
                       .arg(tarvex::test::freeUdpPort())
                       .arg(tarvex::test::freeUdpPort())
                       .arg(tarvex::test::freeTcpPort())
                       .arg(tarvex::test::freeTcpPort()));
        return env;
    }

    QProcess& launch(bool withDisplay = true) {
        return launchWith(QStringLiteral(TARVEX_PROGRAM), environment(withDisplay));
    }
    QProcess& launchWith(const QString& program, const QProcessEnvironment& env, const QStringList& arguments = {}) {
        programs.push_back(std::make_unique<QProcess>());
        QProcess& p = *programs.back();
        p.setProcessEnvironment(env);
        p.setProgram(program);
        p.setArguments(arguments);
        p.start();
        EXPECT_TRUE(p.waitForStarted(10000));
        return p;
    }

    // Runs xdotool on the case's display; its standard output. A key sent
    // to a window that closes on the press (a box taking Return) can stay
    // down in the server, xdotool's release missing it, and then repeats
    // into every window that takes the focus after it (the next station's
    // boxes on the same display): so it is released through the server's
    // test keyboard after each key command.
    QString xdotool(const QStringList& args) const {
        const QString out = runXdotool(args);
        if (args.value(0) == QStringLiteral("key")) runXdotool({QStringLiteral("keyup"), args.last()});
        return out;
    }
    // Presses a key in a window. Qt hands a key to the window it holds
    // focused, whatever window the event names, and with no window manager
    // a new box may never be given the input focus: the test gives it.
    void pressIn(const QString& window, const QString& key) const {
        runXdotool({QStringLiteral("windowfocus"), window});
        xdotool({QStringLiteral("key"), QStringLiteral("--window"), window, key});
    }
    QString runXdotool(const QStringList& args) const {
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

    QString exitTrace() const { return exitTraceIn(appDir.path()); }
    static QString exitTraceIn(const QString& folder) {
        QFile f(folder + QStringLiteral("/exit_trace.log"));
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
    Flight flight;
    flyAndRecord(station, appDir.path(), flight);
    if (HasFatalFailure()) return;
    const QString& win = flight.win;
    const quint64 stationId = flight.stationId;
    QByteArray& err = flight.err;
    const QString records = appDir.path() + QStringLiteral("/records");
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
        // A key sent before the box is up is lost: pressed until the
        // program has ended.
        ASSERT_TRUE(waitUntil([&] {
            pressIn(box, QStringLiteral("Return"));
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

// A logout, a shutdown or a terminal's Ctrl-C during a session with a
// recording running ends the station as closing its window does, without
// the question: "FREE" to the board, the recording's file complete, the
// telemetry log with the session's last ping, the engine's Bye to the
// coordinator, exit code 0.
TEST_F(Program, AStopSignalEndsTheStationAsItsCloseDoes) {
    addBoard();
    storeKey();
    const struct {
        const char* name;
        int signal;
    } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A program folder per case: one telemetry log and one recording.
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        QProcessEnvironment env = environment(true);
        env.insert(QStringLiteral("TARVEX_TEST_APP_DIR"), folder.path());
        QProcess& station = launchWith(QStringLiteral(TARVEX_PROGRAM), env);
        Flight flight;
        flyAndRecord(station, folder.path(), flight);
        if (HasFatalFailure()) return;
        const std::uint64_t byes = coordinator->counts().byes;

        ::kill(static_cast<pid_t>(station.processId()), c.signal);
        ASSERT_TRUE(station.waitForFinished(kWaitMs)) << "still running after " << c.name;
        flight.err += station.readAllStandardError();
        EXPECT_EQ(station.exitStatus(), QProcess::NormalExit) << flight.err.right(3000).toStdString();
        EXPECT_EQ(station.exitCode(), 0) << flight.err.right(3000).toStdString();
        expectFreedBy(flight.stationId);
        EXPECT_TRUE(waitUntil([&] { return coordinator->counts().byes > byes; })) << "no Bye";
        EXPECT_EQ(playsToItsEnd(flight.recording), "") << flight.recording.toStdString();
        std::vector<tarvex::test::tlog::LogRecord> log;
        QString logName;
        QString logError;
        ASSERT_TRUE(tarvex::test::tlog::readRunLog(folder.path(), log, logName, logError)) << logError.toStdString();
        // Each reply's record goes before its line on standard error.
        const auto pings = std::count_if(log.begin(), log.end(),
                                         [](const auto& r) { return tarvex::test::tlog::letter(r) == 'p'; });
        EXPECT_GE(pings, flight.err.count("Ping: "));
        EXPECT_GE(pings, 2);
        EXPECT_FALSE(exitTraceIn(folder.path()).contains(QStringLiteral("CRASH")));
    }
}

// The signal mask in /proc of a running process: the line's hexadecimal
// set, which holds signal n as bit n - 1.
bool signalInSet(qint64 pid, const char* line, int signal) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& l : status.readAll().split('\n')) {
        if (!l.startsWith(line)) continue;
        const quint64 set = l.mid(static_cast<qsizetype>(std::strlen(line))).trimmed().toULongLong(nullptr, 16);
        return (set >> (signal - 1)) & 1;
    }
    return false;
}

// Started with SIGHUP ignored (nohup, a shell's background job), the
// station leaves it ignored and still ends on SIGTERM; started plainly, it
// handles all three.
TEST_F(Program, ASignalIgnoredAtStartStaysIgnored) {
    const QString ignoringHangUp = QStringLiteral(
        "import os, signal, sys\n"
        "signal.signal(signal.SIGHUP, signal.SIG_IGN)\n"
        "os.execv(sys.argv[1], sys.argv[1:])\n");
    const struct {
        const char* name;
        bool hangUpIgnored;
    } cases[] = {{"started plainly", false}, {"started with SIGHUP ignored", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess& station =
            c.hangUpIgnored
                ? launchWith(QStringLiteral("/usr/bin/python3"), environment(true),
                             {QStringLiteral("-c"), ignoringHangUp, QStringLiteral(TARVEX_PROGRAM)})
                : launch();
        // The key step's box shows once the window is built, after the
        // handlers went in.
        ASSERT_FALSE(window(QStringLiteral("Подключение")).isEmpty()) << station.readAllStandardError().toStdString();
        const qint64 pid = station.processId();
        EXPECT_EQ(signalInSet(pid, "SigIgn:", SIGHUP), c.hangUpIgnored);
        EXPECT_EQ(signalInSet(pid, "SigCgt:", SIGHUP), !c.hangUpIgnored);
        for (int s : {SIGTERM, SIGINT}) {
            EXPECT_TRUE(signalInSet(pid, "SigCgt:", s)) << s;
            EXPECT_FALSE(signalInSet(pid, "SigIgn:", s)) << s;
        }
        // Its key step's box ends, and the station with it.
        ::kill(static_cast<pid_t>(pid), SIGTERM);
        ASSERT_TRUE(station.waitForFinished(kWaitMs));
        EXPECT_EQ(station.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(station.exitCode(), 0) << station.readAllStandardError().toStdString();
    }
}

// A stop signal that comes while Qt, GStreamer and the translations load,
// before the handlers are in, still ends the station cleanly. Each is sent
// as soon as the process holds the signals (main has begun) or has its
// handlers, whichever is seen first, looked for every millisecond; the
// start-up takes long enough that the held moment is seen.
TEST_F(Program, AStopSignalDuringStartUpEndsItWithStatusZero) {
    const struct {
        const char* name;
        int signal;
    } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    int beforeTheHandler = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess& station = launch();
        const qint64 pid = station.processId();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        bool held = false;
        bool handled = false;
        while (!held && !handled && station.state() != QProcess::NotRunning &&
               std::chrono::steady_clock::now() < deadline) {
            held = signalInSet(pid, "SigBlk:", c.signal);
            handled = signalInSet(pid, "SigCgt:", c.signal);
            if (!held && !handled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(held || handled) << "the station neither held nor handled " << c.name;
        if (held && !handled) ++beforeTheHandler;
        ::kill(static_cast<pid_t>(pid), c.signal);
        ASSERT_TRUE(station.waitForFinished(kWaitMs)) << "still running after " << c.name;
        EXPECT_EQ(station.exitStatus(), QProcess::NormalExit) << "ended by " << c.name;
        EXPECT_EQ(station.exitCode(), 0) << station.readAllStandardError().toStdString();
    }
    EXPECT_GT(beforeTheHandler, 0) << "no signal came before the handlers: the station held none while it started";
}

// The display goes under a session with a recording running (the X server
// dies, the remote session ends): Qt ends the process itself, and it ends
// without a crash, still releasing the board and finishing the file.
// The recording's end is sent when the display goes: the file lasts as long
// as its pictures, and the station never waits out its limit for an end
// that was not sent (3 s, after which the file lacks its last fragment, up
// to a second of video): it says nothing of a timeout and ends well within
// that limit of the display's loss (in tens of milliseconds when idle).
TEST_F(Program, ItEndsWithoutACrashWhenItsDisplayGoes) {
    addBoard();
    storeKey();
    QProcess& station = launch();
    Flight flight;
    flyAndRecord(station, appDir.path(), flight);
    if (HasFatalFailure()) return;
    // A fragment written and the next under way: the end has one to lose.
    const qint64 firstSize = QFileInfo(flight.recording).size();
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(flight.recording).size() > firstSize; }))
        << "the recording did not grow";
    const std::uint64_t byes = coordinator->counts().byes;

    QElapsedTimer sinceDisplayGone;
    display.kill();
    sinceDisplayGone.start();
    ASSERT_TRUE(station.waitForFinished(kWaitMs)) << "still running without its display";
    const qint64 endedAfterMs = sinceDisplayGone.elapsed();
    flight.err += station.readAllStandardError();
    EXPECT_EQ(station.exitStatus(), QProcess::NormalExit)
        << "exit trace: " << exitTrace().toStdString() << flight.err.right(3000).toStdString();
    EXPECT_FALSE(exitTrace().contains(QStringLiteral("CRASH"))) << exitTrace().toStdString();
    EXPECT_FALSE(flight.err.contains("Recording EOS timeout"))
        << "ended " << endedAfterMs << " ms after its display, without the recording's end";
    EXPECT_LT(endedAfterMs, kRecordingEndLimitMs) << "waited for the recording's end";
    expectFreedBy(flight.stationId);
    EXPECT_TRUE(waitUntil([&] { return coordinator->counts().byes > byes; })) << "no Bye";
    EXPECT_EQ(playsToItsEnd(flight.recording), "") << flight.recording.toStdString();
    recording::expectItLastsAsItsPictures(flight.recording, 0, kBoardFrameSeconds);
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
        pressIn(box, QStringLiteral("Return"));
        return QTest::qWaitFor([&] { return !visibleWindow(QStringLiteral("Подключение")).isEmpty(); }, 1000);
    })) << station.readAllStandardError().toStdString();
    EXPECT_EQ(station.state(), QProcess::Running);
    EXPECT_EQ(QString::fromUtf8(err + station.readAllStandardError()).count(said), 1);
}

// Another user leaves the key blob of earlier versions in a program folder
// that every user may add files to: their network's key, sealed with this
// machine's blob key (the machine id is readable by all). On a first
// start, with no key of the operator's own, the station says that key
// files there are not read, names the blob it passed over and why, stores
// nothing, and asks for the key instead of joining their network.
TEST_F(Program, AKeyBlobOthersLeftInTheProgramFolderIsNotTaken) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant as another user";
    addBoard();  // their network's board
    ASSERT_EQ(::chmod(QFile::encodeName(appDir.path()).constData(), 01777), 0);
    orvix::Bytes blobKey = orvix::keyBlobKey(orvix::keyBlobMachineId());
    const orvix::Bytes blob = orvix::sealKeyBlob(coordinator->networkKey(), blobKey,
                                                 orvix::randomBytes(orvix::kKeyBlobNonceSize));
    ASSERT_FALSE(blob.empty());
    const QString planted = appDir.path() + QStringLiteral("/activation.keybin");
    {
        const orvix::testing::NobodyProcess planter(
            QStringLiteral("import sys\nopen(sys.argv[1], 'xb').write(bytes.fromhex(sys.argv[2]))\n"),
            {planted, QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(blob.data()),
                                                     static_cast<qsizetype>(blob.size()))
                                              .toHex())});
        ASSERT_TRUE(planter.holding()) << planter.error();
    }
    QFileInfo plantedInfo(planted);
    ASSERT_EQ(plantedInfo.ownerId(), 65534u);

    QProcess& station = launch();
    const QString box = window(QStringLiteral("Предупреждение"));
    ASSERT_FALSE(box.isEmpty()) << station.readAllStandardError().toStdString() << display.log().toStdString();
    ASSERT_TRUE(waitUntil([&] {
        pressIn(box, QStringLiteral("Return"));
        return QTest::qWaitFor([&] { return !visibleWindow(QStringLiteral("Подключение")).isEmpty(); }, 1000);
    })) << "no key was asked for: " << station.readAllStandardError().toStdString()
        << tarvex::test::logLinesIn(appDir.path()).join('\n').toStdString();
    EXPECT_EQ(station.state(), QProcess::Running);
    const QStringList log = tarvex::test::logLinesIn(appDir.path());
    EXPECT_EQ(log.filter(QStringLiteral("ключ сети из неё не читается")).size(), 1) << log.join('\n').toStdString();
    const QString skipped = QStringLiteral("файл ключа не прочитан: %1 — папка %2: в неё могут писать все пользователи")
                                .arg(planted, appDir.path());
    EXPECT_EQ(log.filter(skipped).size(), 1) << log.join('\n').toStdString();
    EXPECT_FALSE(QFile::exists(home.path() + QStringLiteral("/data/Tarvex/activation.keybin")));
    EXPECT_TRUE(control.receivedWithTag("GETS").empty());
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
    // The planter reads the plugin from a copy that every user may read: the
    // build tree may lie under a folder that only its owner can enter.
    QTemporaryDir staging(QDir::tempPath() + QStringLiteral("/tarvex-plugin-XXXXXX"));
    ASSERT_TRUE(staging.isValid());
    const QString plugin = staging.filePath(QFileInfo(QStringLiteral(TARVEX_PLANTED_PLUGIN)).fileName());
    ASSERT_TRUE(QFile::copy(QStringLiteral(TARVEX_PLANTED_PLUGIN), plugin));
    ASSERT_EQ(::chmod(QFile::encodeName(staging.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(plugin).constData(), 0644), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/tarvex-program-XXXXXX"));
        ASSERT_TRUE(folder.isValid());
        const QString program = folder.path() + QStringLiteral("/Tarvex.Velto");
        ASSERT_TRUE(QFile::copy(QStringLiteral(TARVEX_PROGRAM), program));
        const QString marker = home.path() + QStringLiteral("/planted-plugin-ran");
        QFile::remove(marker);
        const QStringList arguments{folder.path(), plugin, QLibraryInfo::path(QLibraryInfo::PluginsPath)};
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
                pressIn(box, QStringLiteral("Return"));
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
