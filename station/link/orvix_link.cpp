// The link's core: the one instance, start and stop, the engine's two
// callbacks re-posted to the GUI thread, the directory filter and the
// 500 ms status poll.
#include "station/link/orvix_link.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHostAddress>
#include <QMetaObject>

#include <mutex>
#include <string>
#include <vector>

#include "overlay/engine/engine.h"
#include "overlay/protocol/ids.h"
#include "station/base/local_ports.h"
#include "station/base/log_categories.h"
#include "station/base/orvix_log.h"
#include "station/base/port_holder.h"
#include "station/base/queued_call.h"
#include "station/ssh/ssh_tunnel.h"

namespace {

constexpr int kPollIntervalMs = 500;

OrvixLink* g_link = nullptr;

QString macText(quint64 mac) { return QString::fromStdString(orvix::formatMac(mac)); }

// A board is a device of platform "rpi" (exactly), or one without a
// platform that has a serial; the station itself never is.
bool isBoard(const orvix::DeviceInfo& entry, quint64 ownMac) {
    if (entry.MAC == ownMac) return false;
    const QString platform = QString::fromStdString(entry.Platform);
    if (platform == QLatin1String("rpi")) return true;
    return platform.isEmpty() && !QString::fromStdString(entry.Serial).isEmpty();
}

OrvDevice deviceFrom(const orvix::DeviceInfo& entry) {
    OrvDevice d;
    d.mac = entry.MAC;
    d.name = QString::fromStdString(entry.Name);
    d.platform = QString::fromStdString(entry.Platform);
    d.serial = QString::fromStdString(entry.Serial);
    d.online = entry.Online != 0;
    d.busyMac = entry.BusyMAC;
    d.lastSeen = entry.LastSeen;
    return d;
}

// Stops the engine at exit when no application object took the link
// with it, so that its thread never outlives the program's statics. The
// process is ending without its event loop (Qt's exit on a lost display):
// nothing that listens to the link may be reached from its stop then, the
// window least of all, whose widgets go with Qt's statics.
struct LinkAtExit {
    ~LinkAtExit() {
        if (!g_link) return;
        QObject::disconnect(g_link, nullptr, nullptr, nullptr);
        g_link->stop();
    }
};

}  // namespace

OrvixLink* OrvixLink::instance() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_link = new OrvixLink;
        // The link goes with the application object, while Qt can still
        // close its sockets and timers; the engine says goodbye then.
        qAddPostRoutine(&OrvixLink::destroyInstance);
        static LinkAtExit atExit;
    });
    return g_link;
}

void OrvixLink::destroyInstance() {
    delete g_link;
    g_link = nullptr;
}

OrvixLink::OrvixLink() {
    qRegisterMetaType<OrvDevice>("OrvDevice");
    qRegisterMetaType<QList<OrvDevice>>();
    connect(&statusTimer_, &QTimer::timeout, this, &OrvixLink::pollStatus);
    statusTimer_.setInterval(kPollIntervalMs);

    tunnel_ = new SshTunnel(this);
    connect(tunnel_, &SshTunnel::listeningChanged, this, &OrvixLink::sshPortChanged);
    tunnel_->frameSender = [this](quint64 board, const QByteArray& frame) {
        return sendOnStream(board, DatagramStream::sshStream, frame);
    };
}

OrvixLink::~OrvixLink() {
    // The engine first (its thread joined, its goodbye sent), then the
    // tunnel with the other children.
    statusTimer_.stop();
    engine_.reset();
}

qint64 OrvixLink::nowMs() const {
    return clock_ ? clock_() : QDateTime::currentMSecsSinceEpoch();
}

bool OrvixLink::start(const QString& key, QString& error) {
    stop();

    orvix::Config config;
    config.Networks.push_back(orvix::Network{"Tarvex", key.toStdString()});
    config.Active = 0;
    config.Interface = "ORVIX";
    config.MTU = 0;

    std::string notice;
    std::string idError;
    ownMac_ = config.loadOrCreateDeviceId(notice, idError);
    ownMacText_ = macText(ownMac_);

    engine_ = std::make_unique<orvix::Engine>();
    engine_->setTraceLog(diagVerbose());
    engine_->setDatagramHandler([this](std::uint64_t sender, const std::uint8_t* data, std::size_t length) {
        const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(length));
        queuedCall(this, [this, sender, bytes] { handleEngineDatagram(sender, bytes); });
    });
    engine_->setDirectoryHandler([this](const std::vector<orvix::DeviceInfo>& entries) {
        QList<OrvDevice> boards;
        boards.reserve(static_cast<qsizetype>(entries.size()));
        const quint64 own = ownMac_.load();
        for (const orvix::DeviceInfo& entry : entries)
            if (isBoard(entry, own)) boards.append(deviceFrom(entry));
        queuedCall(this, [this, boards] { onDirectory(boards); });
    });

    std::string engineError;
    if (!engine_->start(config, engineError)) {
        error = QString::fromStdString(engineError);
        engine_.reset();
        emit startFailed(error);
        return false;
    }
    ownMac_ = engine_->deviceId();
    ownMacText_ = macText(ownMac_);

    // The bridge's thread hands its clients' datagrams to the engine
    // directly, which takes sends from any thread: RC packets never wait for
    // the GUI thread. Sealed and sent on the bridge's own (real-time) thread
    // whenever no engine pass holds the engine, they do not wait for the
    // engine thread either, which runs at normal priority and on a loaded
    // machine gets a core late. The engine outlives the thread (stop joins
    // it first).
    const quint16 bridgePort = localPorts().bridge;
    orvix::Engine* engine = engine_.get();
    QString bridgeError;
    if (!bridge_.start(
            bridgePort,
            [engine](quint64 board, const QByteArray& data) {
                QByteArray datagram;
                datagram.reserve(data.size() + 1);
                datagram.append(static_cast<char>(DatagramStream::controlStream));
                datagram.append(data);
                engine->sendDatagramNow(board, reinterpret_cast<const std::uint8_t*>(datagram.constData()),
                                        static_cast<std::size_t>(datagram.size()));
            },
            bridgeError)) {
        error = QStringLiteral("не удалось занять UDP-порт %1").arg(bridgePort);
        // Another program, maybe another user's, took the fixed port first:
        // the operator is told who, to end it or ask its owner. The next
        // start binds again.
        const QString holder = describePortHolder(PortProtocol::udp, bridgePort);
        if (!holder.isEmpty()) error += QStringLiteral(" — его занял ") + holder;
        orvLog(QStringLiteral("start failed: ") + error);
        engine_->stop();
        engine_.reset();
        emit startFailed(error);
        return false;
    }

    statusTimer_.start();
    tunnel_->targetMac = activePeer_;
    tunnel_->start();
    orvLog(QStringLiteral("start ok: mac=%1, key len=%2").arg(ownMacText_).arg(key.size()));
    return true;
}

void OrvixLink::retryStart() {
    if (isRunning()) return;
    const QString key = loadKey();
    if (!keyIsValid(key)) return;
    QString error;
    start(key, error);
}

void OrvixLink::stop() {
    if (engine_) emit stopping();
    tunnel_->stop();
    tunnel_->targetMac = 0;
    statusTimer_.stop();
    bridge_.stop();
    if (engine_) {
        engine_->stop();
        engine_.reset();
    }
    activePeer_ = 0;
    bridge_.setActivePeer(0);
    connected_ = false;
}

bool OrvixLink::isRunning() const { return engine_ != nullptr; }

int OrvixLink::sshPort() const { return tunnel_->listeningPort(); }

bool OrvixLink::isConnected() const { return engine_ != nullptr && connected_; }

void OrvixLink::setActivePeer(quint64 mac) {
    activePeer_ = mac;
    bridge_.setActivePeer(mac);
    tunnel_->targetMac = mac;
    rtpExpectedSeq_ = -1;
    rtpJumpNextSeq_ = -1;
    rtpLost_ = 0;
    bcrWindowStart_ = 0;
    rtpBytes_ = 0;
    rtpPackets_ = 0;
    rtpResyncMs_ = 0;
    lastRtpMs_ = 0;
}

void OrvixLink::requestDirectory() {
    if (engine_) engine_->requestDirectory();
}

QString OrvixLink::deviceName(quint64 mac) const {
    for (const OrvDevice& d : devices_)
        if (d.mac == mac) return d.name;
    return {};
}

void OrvixLink::onDirectory(QList<OrvDevice> devices) {
    devices_ = devices;
    emit devicesReceived(devices);
}

void OrvixLink::pollStatus() {
    if (!engine_) return;
    const orvix::EngineStatus status = engine_->status();
    for (const std::string& line : engine_->drainLog())
        orvLog(QStringLiteral("eng: ") + QString::fromStdString(line));
    if (status.Connected != connected_) {
        connected_ = status.Connected;
        orvLog(QStringLiteral("status: connected=%1").arg(connected_ ? 1 : 0));
        emit networkStatusChanged(connected_, ownMacText_);
    }
    bcrTick(nowMs());
}
