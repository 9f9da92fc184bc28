// The station survives the faults of a field session, end to end against
// the test coordinator and test boards on loopback: the board restarting,
// the video pausing, the coordinator going away, the joystick pulled out,
// a full disk under the telemetry log and a recording, and the station
// killed while it saves the key. Each case prints what it survived and how
// long the recovery took; it asserts only that it recovered, within a
// generous wait.
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTimer>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "station/base/app_dir.h"
#include "station/telemetry/telem_log.h"
#include "tests/console/sshd_server.h"
#include "tests/console/temp_dir.h"
#include "tests/peers/board/h264_rtp_sequence.h"
#include "tests/peers/board/stream_feed.h"
#include "tests/station/input/fake_hidapi/fake_hidapi.h"
#include "tests/station/link/link_fixture.h"
#include "tests/station/base/log_capture.h"
#include "tests/station/input/rc_rig.h"
#include "tests/station/ssh/ssh_tunnel_test_access.h"
#include "tests/station/link/tiny_disk.h"
#include "tests/station/video/video_test_support.h"

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;

// Recovery on a machine that other builds load.
constexpr int kRecoverMs = 90000;

void survived(const char* what, qint64 ms) { qInfo("survived: %s; recovered in %lld ms", what, ms); }

// A free random 127.A.B.C, so that a restarted board comes back where it was.
std::string freeLoopbackAddress() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const quint32 address = (127u << 24) | (QRandomGenerator::global()->bounded(1, 255) << 16) |
                                (QRandomGenerator::global()->bounded(1, 255) << 8) |
                                QRandomGenerator::global()->bounded(2, 255);
        QUdpSocket probe;
        if (probe.bind(QHostAddress(address), 0)) return QHostAddress(address).toString().toStdString();
    }
    return {};
}

class Faults : public LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        startCoordinator();
        ASSERT_TRUE(startLink());
    }

    // A board bound to an address of its own, answering pings, with its
    // session to the link up and made active.
    LinkBoard& activeBoard(const std::string& serial, const std::string& sshTarget = {}) {
        LinkBoard& out = addBoard(serial, serial, sshTarget, freeLoopbackAddress());
        answerPings(*out.control);
        EXPECT_TRUE(reach(out));
        link.setActivePeer(out.id);
        return out;
    }

    // RTP packets the link forwarded to the video port so far.
    int videoForwarded() {
        while (videoSink.hasPendingDatagrams()) {
            videoSink.receiveDatagram();
            ++videoPackets;
        }
        return videoPackets;
    }

    // The board's pictures through the link to a video widget, wired as
    // the main window wires them: the link forwards to the widget's port.
    std::unique_ptr<VideoWidget> linkedWidget() {
        videotest::initGstreamer();
        auto w = videotest::shownWidget(640, 360);
        QObject::connect(w.get(), &VideoWidget::heldPortChanged, &link, &OrvixLink::setVideoReceiver);
        w->setVideoSender(QHostAddress(QHostAddress::LocalHost), link.videoForwardPort());
        w->start();
        EXPECT_NE(VideoWidgetProbe::boundPort(*w), 0);
        return w;
    }
    std::unique_ptr<orvix::test::VideoSource> boardVideo(const LinkBoard& b) {
        orvix::test::VideoSourceSettings settings;
        settings.width = 320;
        settings.height = 180;
        settings.stampFrames = true;
        orvix::test::StreamSink sink = b.board->streamSink(link.ownMac(), 2);
        auto source = std::make_unique<orvix::test::VideoSource>(
            settings, [sink](const std::uint8_t* data, std::size_t size, const orvix::test::RtpPacketInfo&) {
                sink(orvix::Bytes(data, data + size));
            });
        std::string error;
        EXPECT_TRUE(source->start(error)) << error;
        return source;
    }

    int videoPackets = 0;
};

// The stick's channel packets the board received so far.
std::size_t rcCount(const LinkBoard& b) { return rcChannel0(*b.control).size(); }

TEST_F(Faults, BoardRestartMidSession_VideoRcPingAndSshComeBack) {
    orvix::console::testing::TempDir dir;
    orvix::console::testing::SshServer sshd{dir};
    std::string sshTarget;
    const std::string sshSkip = orvix::console::testing::sshSkipReason();
    if (sshSkip.empty()) {
        std::string error;
        ASSERT_TRUE(sshd.start(error)) << error;
        sshTarget = "127.0.0.1:" + std::to_string(sshd.port());
    } else {
        qInfo("board restart: no SSH part (%s)", sshSkip.c_str());
    }
    LinkBoard& b = activeBoard("faults-restart", sshTarget);
    RcRig rig(bridgePort);
    ASSERT_TRUE(rig.start());
    rig.move(1024);
    orvix::test::H264RtpSequence rtp;
    orvix::test::StreamFeed video(b.board->streamSink(link.ownMac(), 2), 20ms, [&] { return rtp.next(); });
    quint32 pingSeq = 0;
    QTimer pinger;
    QObject::connect(&pinger, &QTimer::timeout, [&] { rig.ping(++pingSeq); });
    pinger.start(250);

    // An ssh through the tunnel running `echo`; true when it printed it.
    // Started with posix_spawn, not QProcess: QProcess's clone shares this
    // process's memory with the child, where ThreadSanitizer's clone
    // handling marks this process as forked, and it then refuses to start
    // the threads the restarted board needs.
    auto sshEcho = [&](const char* word) {
        const std::vector<std::string> argv =
            sshd.ssh(SshTunnelTestAccess::port4(Access::tunnel(link)), std::string("echo ") + word);
        const std::string out = dir.file("ssh-echo.out");
        const std::string err = dir.file("ssh-echo.err");
        const pid_t pid = orvix::console::testing::spawnWithFiles(argv, "", out, err);
        if (pid <= 0) return false;
        int status = 0;
        // The tunnel runs on this thread: wait with its events running.
        if (!waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kWaitMs * 2)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        auto contents = [](const std::string& path) {
            QFile f(QString::fromStdString(path));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && contents(out).trimmed() == word;
        if (!ok) qInfo("ssh %s failed (status %d): %s", word, status, contents(err).constData());
        return ok;
    };

    ASSERT_TRUE(waitUntil([&] { return videoForwarded() > 10 && rcCount(b) > 10 && !rig.pingReplies().isEmpty(); }));
    if (!sshTarget.empty()) {
        // The baseline only; each failed try is printed with ssh's reason.
        bool before = false;
        for (int attempt = 0; attempt < 3 && !before; ++attempt) before = sshEcho("before");
        ASSERT_TRUE(before) << sshd.log();
    }

    b.board->stop();
    const int videoAtStop = videoForwarded();
    const std::size_t rcAtStop = rcCount(b);
    const quint32 pingAtStop = pingSeq;
    std::string error;
    ASSERT_TRUE(b.board->start(error)) << error;
    QElapsedTimer since;
    since.start();
    qint64 videoMs = -1, rcMs = -1, pingMs = -1;
    EXPECT_TRUE(waitUntil(
        [&] {
            if (videoMs < 0 && videoForwarded() > videoAtStop + 10) videoMs = since.elapsed();
            if (rcMs < 0 && rcCount(b) > rcAtStop + 10) rcMs = since.elapsed();
            if (pingMs < 0 && !rig.pingReplies().isEmpty() && rig.pingReplies().last().seq > pingAtStop)
                pingMs = since.elapsed();
            return videoMs >= 0 && rcMs >= 0 && pingMs >= 0;
        },
        kRecoverMs))
        << "video " << videoMs << " ms, RC " << rcMs << " ms, ping " << pingMs << " ms";
    survived("board restart, video", videoMs);
    survived("board restart, RC", rcMs);
    survived("board restart, ping", pingMs);
    if (!sshTarget.empty()) {
        bool back = false;
        for (int attempt = 0; attempt < 5 && !back; ++attempt) back = sshEcho("after");
        EXPECT_TRUE(back) << sshd.log();
        survived("board restart, SSH", since.elapsed());
    }
    video.stop();
}

TEST_F(Faults, VideoStopsAndResumes_NoVideoLabelFollows) {
    auto w = linkedWidget();
    LinkBoard& b = activeBoard("faults-video");
    QLabel* label = VideoWidgetProbe::noLinkLabel(*w);
    ASSERT_NE(label, nullptr);
    auto source = boardVideo(b);
    ASSERT_TRUE(videotest::waitForFrame(*w, 320, 180));
    ASSERT_TRUE(waitUntil([&] { return label->isHidden() && w->isStreamActive(); }));

    source->stop();
    QElapsedTimer since;
    since.start();
    ASSERT_TRUE(waitUntil([&] { return label->isVisible() && !w->isStreamActive(); }, kRecoverMs));
    survived("video stopped, the no-video label shows", since.elapsed());

    source = boardVideo(b);
    since.restart();
    ASSERT_TRUE(waitUntil([&] { return label->isHidden() && w->isStreamActive(); }, kRecoverMs));
    survived("video resumed, the label hides", since.elapsed());
    source->stop();
}

TEST_F(Faults, CoordinatorGoesAwayAndComesBack_SessionCarriesOn) {
    LinkBoard& b = activeBoard("faults-coordinator");
    RcRig rig(bridgePort);
    ASSERT_TRUE(rig.start());
    rig.move(700);
    ASSERT_TRUE(waitUntil([&] { return rcCount(b) > 10; }));
    QSignalSpy status(&link, &OrvixLink::networkStatusChanged);

    const std::string address = coordinator->address();
    coordinator->stop();
    // The board's session does not need the coordinator.
    const std::size_t rcAtStop = rcCount(b);
    rig.move(1500);
    EXPECT_TRUE(waitUntil([&] {
        const auto seen = rcChannel0(*b.control);
        return seen.size() > rcAtStop + 100 && seen.back() == crsfOfRaw(1500);
    })) << "RC stopped without the coordinator";
    // Long enough for the link to miss its heartbeats.
    waitUntil([&] { return !link.isConnected(); }, 20000);
    const bool noticed = !link.isConnected();

    const std::uint64_t heardBefore = coordinator->counts().heartbeats + coordinator->counts().registrations;
    std::string error;
    ASSERT_TRUE(coordinator->start(address, error)) << error;
    QElapsedTimer since;
    since.start();
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto c = coordinator->counts();
            return link.isConnected() && c.heartbeats + c.registrations > heardBefore;
        },
        kRecoverMs));
    survived(noticed ? "coordinator gone (link went offline), back" : "coordinator gone (link stayed online), back",
             since.elapsed());
    if (noticed) {
        ASSERT_FALSE(status.isEmpty());
        EXPECT_TRUE(status.last().at(0).toBool());
    }
    EXPECT_TRUE(waitUntil([&] { return rcCount(b) > rcAtStop + 200; }));
}

TEST_F(Faults, JoystickPulledAndPluggedBack_RcResumes) {
    LinkBoard& b = activeBoard("faults-joystick");
    RcRig rig(bridgePort);
    ASSERT_TRUE(rig.start());
    rig.move(300);
    ASSERT_TRUE(waitUntil([&] {
        const auto seen = rcChannel0(*b.control);
        return !seen.empty() && seen.back() == crsfOfRaw(300);
    }));
    rig.unplug();
    ASSERT_TRUE(waitUntil([&] { return rig.joystickLost() == 1 && !rig.joystick().isConnected(); }))
        << "lost " << rig.joystickLost() << ", connected " << rig.joystick().isConnected() << ", open handles "
        << fakehid::openHandles(kRigJoystickPath) << ", reads " << fakehid::counters().reads;
    rig.plug();
    QElapsedTimer since;
    since.start();
    ASSERT_TRUE(waitUntil([&] { return rig.joystick().isConnected() && rig.joystickConnected() == 2; }, kRecoverMs));
    rig.move(1900);
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto seen = rcChannel0(*b.control);
            return !seen.empty() && seen.back() == crsfOfRaw(1900);
        },
        kRecoverMs));
    survived("joystick pulled and plugged back, RC", since.elapsed());
    EXPECT_EQ(fakehid::counters().misuse, 0);
}

// The program folder on a full disk: the telemetry log says so and loses
// only what could not be written; the session goes on; once there is room
// again the records go to a file again.
TEST_F(Faults, DiskFullUnderTheTelemetryLog_ToldAndResumes) {
    TinyDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << disk.skipReason().toStdString();
    LinkBoard& b = activeBoard("faults-telemetry-disk");
    RcRig rig(bridgePort);
    ASSERT_TRUE(rig.start());
    rig.move(1200);
    ASSERT_TRUE(waitUntil([&] { return rcCount(b) > 10; }));
    setApplicationDir(disk.path());
    ASSERT_TRUE(disk.fill());

    std::array<qint16, 16> values{};
    values.fill(1234);
    QStringList lines;
    {
        LogCapture capture;
        for (int i = 0; i < 5; ++i) TelemetryLog::channels(values);
        TelemetryLog::event("LINK", "up");
        lines = capture.lines();
    }
    const auto warned = std::count_if(lines.begin(), lines.end(), [](const QString& l) {
        return l.startsWith("tarvex.main|warning|телеметрический журнал не пишется:") && l.contains("No space left");
    });
    EXPECT_EQ(warned, 1) << lines.join('\n').toStdString();
    const std::size_t rcWhileFull = rcCount(b);
    EXPECT_TRUE(waitUntil([&] { return rcCount(b) > rcWhileFull + 50; })) << "the session stopped";

    disk.release();
    QElapsedTimer since;
    since.start();
    QByteArray written;
    ASSERT_TRUE(waitUntil(
        [&] {
            TelemetryLog::channels(values);
            written.clear();
            for (const QString& name : QDir(disk.path() + "/telem_logs").entryList({"*.tlog"}, QDir::Files)) {
                QFile f(disk.path() + "/telem_logs/" + name);
                if (f.open(QIODevice::ReadOnly)) written += f.readAll();
            }
            return written.size() >= qsizetype(kTelemMagicSize + kTelemChannelsSize);
        },
        kRecoverMs));
    survived("full disk under the telemetry log, records written again", since.elapsed());
    // One file for the run: the retries while the disk was full left none
    // of their own.
    EXPECT_EQ(QDir(disk.path() + "/telem_logs").entryList({"*.tlog"}, QDir::Files).size(), 1);
    EXPECT_TRUE(written.startsWith(kTelemMagic));
    EXPECT_EQ(static_cast<quint8>(written[kTelemMagicSize]), quint8(TelemRecordType::Channels));
    setApplicationDir(appDir.path());
}

// A recording onto a full disk: the sink's error is logged, the picture on
// the screen goes on, and the operator's stop ends the recording.
TEST_F(Faults, DiskFullUnderARecording_ToldAndVideoGoesOn) {
    TinyDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << disk.skipReason().toStdString();
    auto w = linkedWidget();
    LinkBoard& b = activeBoard("faults-recording-disk");
    auto source = boardVideo(b);
    ASSERT_TRUE(videotest::waitForFrame(*w, 320, 180));
    ASSERT_TRUE(disk.fill());

    QSignalSpy recording(w.get(), &VideoWidget::recordingChanged);
    videotest::VideoLog log;
    w->toggleRecording(disk.path());
    ASSERT_TRUE(w->isRecording());
    ASSERT_TRUE(log.waitFor("C GStreamer error [record_sink]: No space left")) << log.lines().join('\n').toStdString();
    QElapsedTimer since;
    since.start();
    // The display still gets new pictures.
    auto picturesGoOn = [&] {
        const auto before = videotest::stampOf(*w);
        return before && waitUntil([&] {
                   const auto now = videotest::stampOf(*w);
                   return now && *now > *before + 30 && w->isStreamActive();
               }, kRecoverMs);
    };
    ASSERT_TRUE(picturesGoOn()) << "the picture froze";
    survived("full disk under a recording, the display goes on", since.elapsed());
    EXPECT_TRUE(VideoWidgetProbe::noLinkLabel(*w)->isHidden());

    w->toggleRecording(disk.path());
    EXPECT_FALSE(w->isRecording());
    ASSERT_EQ(recording.count(), 2);
    EXPECT_FALSE(recording.last().at(0).toBool());
    EXPECT_TRUE(picturesGoOn()) << "the picture froze after the stop";
    source->stop();
}

// The key's blob after a kill at any point of a save: the old key or the
// new one, never a broken blob or none. The station runs in a helper
// process of its own, the blob read back by another.
TEST(FaultsKeySave, KilledDuringKeySave_BlobIsOldOrNew) {
    constexpr int kKillRounds = 30;
    // A save and a load each derive their key afresh, which takes seconds
    // under the sanitizers and half a minute a round on a loaded machine:
    // past this time the rounds end early, though never before the third.
    constexpr int kFewestRounds = 3;
    constexpr qint64 kRoundsBudgetMs = 120000;
    constexpr int kHelperWaitMs = 60000;
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    const QString keyA = "key-A-" + QString(40, 'a');
    const QString keyB = "key-B-" + QString(300, 'b');
    auto load = [&] {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(KEY_SAVE_HELPER, {"load"});
        EXPECT_TRUE(p.waitForFinished(kHelperWaitMs));
        return QString::fromUtf8(p.readAllStandardOutput());
    };
    int sawA = 0, sawB = 0;
    QElapsedTimer total;
    total.start();
    int rounds = 0;
    for (; rounds < kKillRounds && (rounds < kFewestRounds || total.elapsed() < kRoundsBudgetMs); ++rounds) {
        QProcess saver;
        saver.setProcessEnvironment(env);
        saver.start(KEY_SAVE_HELPER, {"save", keyA, keyB});
        ASSERT_TRUE(saver.waitForStarted(kHelperWaitMs));
        ASSERT_TRUE(waitUntil([&] { return saver.canReadLine() || saver.state() == QProcess::NotRunning; },
                              kHelperWaitMs))
            << saver.readAllStandardError().toStdString();
        ASSERT_EQ(saver.state(), QProcess::Running) << saver.readAllStandardError().toStdString();
        // A random point within the next two saves.
        const QByteArray ready = saver.readLine().trimmed();
        ASSERT_TRUE(ready.startsWith("ready ")) << ready.toStdString();
        const int saveMs = std::max(1, ready.mid(6).toInt());
        std::this_thread::sleep_for(std::chrono::microseconds(QRandomGenerator::global()->bounded(2000 * saveMs)));
        ::kill(static_cast<pid_t>(saver.processId()), SIGKILL);
        ASSERT_TRUE(saver.waitForFinished(kHelperWaitMs));
        const QString stored = load();
        ASSERT_TRUE(stored == keyA || stored == keyB)
            << "round " << rounds << ": \"" << stored.left(60).toStdString() << "\"";
        (stored == keyA ? sawA : sawB)++;
    }
    qInfo("survived: %d kills during key saves (key A %d times, key B %d times) in %lld ms", rounds, sawA, sawB,
          total.elapsed());
    QStringList left;
    QDirIterator files(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) left << QDir(home.path()).relativeFilePath(files.next());
    qInfo("files in the state folder after the kills: %s", qPrintable(left.join(' ')));
}

}  // namespace
}  // namespace tarvex::test
