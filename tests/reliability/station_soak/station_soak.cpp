#include "tests/reliability/station_soak/station_soak.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <vector>

#include "overlay/client/machine_sources.h"
#include "station/base/app_dir.h"
#include "station/input/control_messages.h"
#include "station/input/crossfire_client.h"
#include "station/input/joystick_handler.h"
#include "station/base/local_ports.h"
#include "station/telemetry/mav_parser.h"
#include "station/link/orvix_link.h"
#include "station/video/video_widget.h"
#include "station/ui/mav_hud.h"
#include "station/ui/outlined_label.h"
#include "tests/peers/coordinator/test_coordinator.h"
#include "tests/reliability/soak/process_figures.h"
#include "tests/reliability/station_soak/proxy_tally.h"
#include "tests/reliability/station_soak/recording_check.h"
#include "tests/reliability/station_soak/soak_board.h"
#include "tests/reliability/station_soak/socket_drops.h"
#include "tests/reliability/station_soak/tunnel_transfers.h"
#include "tests/station/input/fake_hidapi/fake_hidapi.h"
#include "tests/station/link/link_test_access.h"
#include "tests/station/ssh/ssh_tunnel_test_access.h"
#include "tests/station/base/station_test_support.h"

namespace orvix::test {
namespace {

constexpr int kWaitMs = 30000;
const char* kJoystickPath = "/dev/hidraw-soak";

// The resident size once malloc has returned its free pages to the system.
long trimmedResidentKiB() {
    malloc_trim(0);
    return residentKiB();
}

using tarvex::test::freeUdpPort;

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(q * v.size())) - 1);
    return v[i];
}

// A generic joystick report (three header bytes, 16 axes of 11 bits, low
// byte first) whose sticks move a little on every report.
std::vector<std::uint8_t> joystickReport(std::uint64_t n) {
    std::vector<std::uint8_t> r(3, 0);
    for (int axis = 0; axis < 16; ++axis) {
        const int raw = static_cast<int>((n * 7 + axis * 128) % 2048);
        r.push_back(static_cast<std::uint8_t>(raw & 0xFF));
        r.push_back(static_cast<std::uint8_t>(raw >> 8));
    }
    return r;
}

// Starts the link on the coordinator's key, taking another bridge port
// when the chosen one was taken meanwhile, and waits for its registration.
bool startLink(OrvixLink& link, const std::string& key, std::string& error) {
    QString text;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (link.start(QString::fromStdString(key), text)) {
            if (QTest::qWaitFor([&] { return link.isConnected(); }, kWaitMs)) return true;
            error = "the link was not admitted by the coordinator";
            return false;
        }
        if (!text.startsWith(QStringLiteral("не удалось занять UDP-порт"))) break;
        LocalPorts ports = localPorts();
        ports.bridge = freeUdpPort();
        setLocalPorts(ports);
    }
    error = "the link did not start: " + text.toStdString();
    return false;
}

// Asks the board for its settings until the answer is back: the session
// through the proxy is up both ways.
bool reachBoard(OrvixLink& link, quint64 board) {
    bool answered = false;
    QObject context;
    QObject::connect(&link, &OrvixLink::controlDatagramReceived, &context,
                     [&](quint64 from, const QByteArray& data) {
                         if (from == board && data.startsWith("SETS")) answered = true;
                     });
    for (int round = 0; round < 15 && !answered; ++round) {
        link.sendControl("GETS");
        if (QTest::qWaitFor([&] { return answered; }, 2000)) break;
    }
    return answered;
}

// The one MP4 a recording left in its own folder.
QString recordingIn(const QString& folder) {
    const QStringList files = QDir(folder).entryList({QStringLiteral("*.mp4")}, QDir::Files);
    return files.size() == 1 ? folder + QLatin1Char('/') + files.first() : QString();
}

}  // namespace

bool runStationSoak(const StationSoakSettings& s, StationSoakFigures& f, std::string& error) {
    QElapsedTimer wall;
    wall.start();
    const qint64 totalMs = static_cast<qint64>(s.minutes * 60000);
    const qint64 warmMs = std::min<qint64>(s.warmupSeconds * 1000LL, totalMs / 2);

    // Private state: the per-user folder, the program folder, the local
    // ports, and a device id from the state folder rather than this host.
    QTemporaryDir home, appDir, records;
    if (!home.isValid() || !appDir.isValid() || !records.isValid()) {
        error = "no temporary folder";
        return false;
    }
    static QTemporaryDir nowhere;
    MachineSources sources;
    sources.dmiTable = (nowhere.path() + "/no-dmi").toStdString();
    sources.machineIdFiles = {(nowhere.path() + "/no-machine-id").toStdString()};
    setMachineSourcesForTests(sources);
    setenv("XDG_DATA_HOME", home.path().toUtf8().constData(), 1);
    setApplicationDir(appDir.path());
    LocalPorts ports;
    ports.bridge = freeUdpPort();
    ports.video = freeUdpPort();
    ports.ssh = tarvex::test::freeTcpPort();
    ports.sshFallback = tarvex::test::freeTcpPort();
    setLocalPorts(ports);

    // The board lives inside the overlay range, so the station reaches it
    // only through the proxy, never at the address the coordinator lists.
    // A range of its own per run, beside other tests on this machine.
    std::random_device rd;
    const unsigned net = 100 + rd() % 100;
    CoordinatorSettings cs;
    cs.cidr = "127." + std::to_string(net) + ".0.0/16";
    cs.heartbeatIntervalSec = 2;
    const std::string boardAddress =
        "127." + std::to_string(net) + "." + std::to_string(1 + rd() % 250) + "." + std::to_string(1 + rd() % 250);
    TestCoordinator coordinator(cs);
    if (!coordinator.start(error)) return false;

    TunnelTransfers ssh;
    const bool sshOn = ssh.start(s.sshMebibytes, f.sshSkipped);

    OrvixLink& link = *OrvixLink::instance();
    if (!startLink(link, coordinator.networkKey(), error)) return false;
    const auto seen = coordinator.client(link.ownMac());
    if (!seen) {
        error = "the coordinator does not list the station";
        return false;
    }
    ProxyTally tally;
    ImpairmentProxy proxy(s.impairment);
    tally.attach(proxy);
    if (!proxy.start(seen->endpoint, error)) return false;
    SoakBoard board;
    if (!board.start(coordinator.networkKey(), coordinator.endpoint(), boardAddress, link.ownMac(),
                     sshOn ? ssh.sshTarget() : std::string(), error))
        return false;
    // The station's key, as a coordinator hands it to the boards.
    PeerKey stationKey;
    stationKey.MAC = link.ownMac();
    if (seen->staticPub.size() != stationKey.StaticPub.size()) {
        error = "the coordinator holds no key of the station";
        return false;
    }
    std::copy(seen->staticPub.begin(), seen->staticPub.end(), stationKey.StaticPub.begin());
    if (!coordinator.sendPeerKeys(board.id(), {stationKey}) || !board.connect(proxy.front(), error)) {
        if (error.empty()) error = "the station's key could not be sent to the board";
        return false;
    }
    link.setActivePeer(board.id());
    if (!reachBoard(link, board.id())) {
        const ProxyCounts pc = proxy.counts();
        const auto peer = board.board().peer(link.ownMac());
        error = "no answer from the board through the proxy (the proxy judged " + std::to_string(pc.received) +
                " datagrams; the board's session with the station is " +
                (peer && peer->established ? "up" : "not up") + ")";
        for (const QString& line : tarvex::test::logLinesIn(appDir.path()).mid(-40))
            std::fprintf(stderr, "station soak: link log: %s\n", line.toUtf8().constData());
        return false;
    }

    // The video surface with the HUD over it, as the main window has them.
    VideoWidget video(ports.video);
    QObject::connect(&video, &VideoWidget::heldPortChanged, &link, &OrvixLink::setVideoReceiver);
    video.setVideoSender(QHostAddress(QHostAddress::LocalHost), link.videoForwardPort());
    auto* hud = new MavHud;
    video.addMavHudOverlay(hud);
    video.resize(1280, 720);
    video.show();
    video.start();
    bool warm = false;
    QObject::connect(&video, &VideoWidget::fpsChanged, &video, [&](int fps) {
        // One window a second: the frames of that second.
        f.framesShown += static_cast<std::uint64_t>(fps);
        if (warm) f.fpsMinAfterWarmup = f.fpsMinAfterWarmup < 0 ? fps : std::min(f.fpsMinAfterWarmup, fps);
    });
    MavParser parser;
    QObject::connect(&link, &OrvixLink::telemetryReceived, &video, [&](const QByteArray& frame) {
        ++f.telemetryFrames;
        const MavTelemetry t = parser.feed(frame);
        if (!t.valid) return;
        hud->setTelemetry(t);
        ++f.hudUpdates;
    });
    if (!board.startStreams(error)) return false;

    // The operator's joystick over the scripted hidapi, and the RC client
    // sending its channels through the bridge every 20 ms.
    fakehid::reset();
    fakehid::plug({.path = kJoystickPath, .product = L"Tarvex Soak Joystick"});
    JoystickHandler joystick;
    CrossfireClient client(QStringLiteral("127.0.0.1"), ports.bridge, &joystick);
    // Registered with the link's bridge as the main window does it: the
    // bridge serves no other port.
    QObject::connect(&client, &CrossfireClient::socketOpened, OrvixLink::instance(), &OrvixLink::addBridgeClient);
    QObject::connect(&client, &CrossfireClient::socketClosing, OrvixLink::instance(),
                     &OrvixLink::removeBridgeClient);
    QSet<quint32> pingsOut;
    std::vector<double> rtts;
    client.pingReplyHandler = [&](const QByteArray& datagram) {
        const auto reply = parsePingReply(datagram);
        if (!reply || !pingsOut.remove(reply->seq)) return;
        rtts.push_back(double(QDateTime::currentMSecsSinceEpoch() - reply->sentMs));
    };
    client.start();
    std::uint64_t reports = 0;
    QTimer sticks;
    QObject::connect(&sticks, &QTimer::timeout, [&] {
        // Never more than a few reports ahead of the reader.
        if (fakehid::pendingReports(kJoystickPath) < 4) fakehid::sendReport(kJoystickPath, joystickReport(reports++));
    });
    sticks.start(10);
    quint32 pingSeq = 0;
    QTimer pings;
    QObject::connect(&pings, &QTimer::timeout, [&] {
        if (!client.udpSocket) return;
        ++pingSeq;
        pingsOut.insert(pingSeq);
        client.udpSocket->writeDatagram(pingRequest(QDateTime::currentMSecsSinceEpoch(), pingSeq),
                                        client.targetAddress, static_cast<quint16>(client.targetPort));
        ++f.pingsSent;
    });
    pings.start(1000);

    // Recordings, each into a folder of its own, checked on other threads.
    int recIndex = 0;
    bool recording = false;
    QString recFolder;
    qint64 recStartedMs = 0;
    std::vector<std::future<RecordingCheck>> checks;
    auto stopRecording = [&] {
        video.toggleRecording(recFolder);
        recording = false;
        const QString file = recordingIn(recFolder);
        if (file.isEmpty()) {
            f.recordingFailures << QStringLiteral("recording %1: no file in %2").arg(recIndex).arg(recFolder);
            return;
        }
        checks.push_back(std::async(std::launch::async, [path = file.toStdString()] {
            return decodeToEnd(path, std::chrono::seconds(300));
        }));
    };

    const quint16 tunnelPort = SshTunnelTestAccess::port4(OrvixLinkTestAccess::tunnel(link));
    const qint64 startMs = wall.elapsed();
    qint64 nextSshMs = 20000, nextRecMs = 10000, nextProgressMs = s.progressEverySeconds * 1000LL;
    QEventLoop loop;
    QTimer scheduler;
    bool inTick = false;
    std::size_t rcLength = 0;
    auto progress = [&](qint64 at) {
        const SoakBoardCounts c = board.counts();
        std::printf("station soak: %5.1f min: rc %llu sent %llu received, video %llu frames shown, pings %zu/%llu, "
                    "hud %llu, ssh %d/%d, recordings %d, rss %ld KiB\n",
                    at / 60000.0, (unsigned long long)client.rcPacketsSent(), (unsigned long long)c.rcReceived,
                    (unsigned long long)f.framesShown, rtts.size(), (unsigned long long)f.pingsSent,
                    (unsigned long long)f.hudUpdates, ssh.matched(), ssh.started(), f.recordings, residentKiB());
        std::fflush(stdout);
    };
    QObject::connect(&scheduler, &QTimer::timeout, [&] {
        // Stopping a recording waits with the events going on; no second
        // pass meanwhile.
        if (inTick) return;
        inTick = true;
        const qint64 at = wall.elapsed() - startMs;
        // RC's sealed length, read while RC and pings are all the
        // station sends; the first transfer starts later.
        if (rcLength == 0 && at >= 5000) rcLength = tally.mostFrequent().payloadLength;
        if (!warm && at >= warmMs) {
            warm = true;
            f.rssWarmKiB = residentKiB();
            f.trimmedWarmKiB = trimmedResidentKiB();
        }
        if (warm) f.rssMaxKiB = std::max(f.rssMaxKiB, residentKiB());
        if (sshOn && at >= nextSshMs && !ssh.busy() && tunnelPort != 0 && at + 10000 < totalMs) {
            ssh.begin(tunnelPort);
            nextSshMs += s.sshEverySeconds * 1000LL;
        }
        if (!recording && at >= nextRecMs && at + s.recordSeconds * 1000LL + 5000 < totalMs) {
            recFolder = records.path() + QStringLiteral("/recording-%1").arg(++recIndex);
            video.toggleRecording(recFolder);
            ++f.recordings;
            if (video.isRecording()) {
                recording = true;
                recStartedMs = at;
            } else {
                f.recordingFailures << QStringLiteral("recording %1 did not start").arg(recIndex);
            }
            nextRecMs += s.recordEverySeconds * 1000LL;
        }
        if (recording && at >= recStartedMs + s.recordSeconds * 1000LL) stopRecording();
        if (at >= nextProgressMs) {
            progress(at);
            nextProgressMs += s.progressEverySeconds * 1000LL;
        }
        if (at >= totalMs) loop.quit();
        inTick = false;
    });
    scheduler.start(250);
    loop.exec();
    scheduler.stop();

    // Winding down: the last recording and transfer end, RC stops and what
    // is still on its way arrives.
    if (recording) stopRecording();
    if (ssh.busy() && !QTest::qWaitFor([&] { return !ssh.busy(); }, 300000)) ssh.abort();
    sticks.stop();
    pings.stop();
    client.stop();
    f.rcSent = client.rcPacketsSent();
    // The proxy holds a datagram back until the next one of its way has
    // gone: a few more messages toward the board let the last RC go.
    for (int i = 0; i < 3; ++i) {
        link.sendControl("GETS");
        QTest::qWait(100);
    }
    std::uint64_t lastCount = ~0ull;
    for (int still = 0, rounds = 0; still < 4 && rounds < 60; ++rounds) {
        QTest::qWait(250);
        const std::uint64_t now = board.counts().rcReceived;
        still = now == lastCount ? still + 1 : 0;
        lastCount = now;
    }
    for (auto& check : checks) {
        const RecordingCheck r = check.get();
        if (r.readable) {
            ++f.recordingsReadable;
            f.recordedFrames += r.frames;
        } else {
            f.recordingFailures << QString::fromStdString("a recording is not readable: " + r.error);
        }
    }
    f.rssEndKiB = residentKiB();
    f.trimmedEndKiB = trimmedResidentKiB();
    if (!warm) {
        f.rssWarmKiB = f.rssEndKiB;
        f.trimmedWarmKiB = f.trimmedEndKiB;
    }
    f.rssMaxKiB = std::max(f.rssMaxKiB, f.rssEndKiB);

    const SoakBoardCounts c = board.counts();
    f.rcReceived = c.rcReceived;
    f.rcMalformed = c.rcMalformed;
    const SizeTally rc = tally.of(rcLength);
    f.rcSealedLength = rc.payloadLength;
    f.rcAtProxy = rc.seen;
    f.rcDroppedByProxy = rc.lost;
    f.rcReorderedByProxy = rc.reordered;
    f.rcForwardedByProxy = rc.forwarded;
    f.rcPushedOutByProxy = rc.pushedOut;
    f.rcCopiesByProxy = rc.copies;
    const SizeTally all = tally.all();
    f.pushedOutByProxy = all.pushedOut;
    f.copiesByProxy = all.copies;
    f.proxy = proxy.counts();
    if (const auto drops = udpSocketDrops(board.board().endpoint())) f.boardSocketDrops = static_cast<long long>(*drops);
    const BoardCounts bc = board.board().counts();
    f.boardDecryptFailures = bc.decryptFailures;
    f.boardReplaysRefused = bc.replaysRefused;
    f.videoPacketsSent = c.videoPackets;
    f.videoFramesSent = c.videoFrames;
    f.mavlinkFramesSent = c.mavlinkFrames;
    f.pingsAtBoard = c.pingsAnswered;
    f.pingsAnswered = rtts.size();
    f.pingP50Ms = percentile(rtts, 0.50);
    f.pingP99Ms = percentile(rtts, 0.99);
    f.pingMaxMs = rtts.empty() ? 0 : *std::max_element(rtts.begin(), rtts.end());
    f.hudGpsText = hud->gpsLabel()->text();
    f.hudBatteryText = hud->batteryLabel()->text();
    f.sshTransfers = ssh.started();
    f.sshMatched = ssh.matched();
    f.sshFailures = ssh.failures();
    if (const auto peer = board.board().peer(link.ownMac())) {
        f.viaProxy = peer->endpoint.toString() == proxy.front().toString() && peer->path == 1;
        f.boardSessions = peer->sessionsDerived;
    }

    if (!s.screenshotPath.empty() && !video.grab().save(QString::fromStdString(s.screenshotPath)))
        std::fprintf(stderr, "station soak: the picture could not be saved to %s\n", s.screenshotPath.c_str());
    video.stop();
    board.stop();
    OrvixLinkTestAccess::reset(link);
    proxy.stop();
    coordinator.stop();
    setApplicationDir(QString());
    setLocalPorts({});
    f.seconds = wall.elapsed() / 1000.0;
    return true;
}

}  // namespace orvix::test
