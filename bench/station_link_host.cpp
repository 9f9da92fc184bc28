// station-link-host: the station's link without its window, for the SSH
// benchmark. It starts OrvixLink with a key, waits for the given board in
// the directory, makes it the active board once the board answers a
// control message, and then serves SSH channels on the given loopback port
// until it is terminated. Prints "board active" when ready.
//
//   station-link-host --key KEYTEXT --board MAC --ssh-port PORT --dir DIR
//
// DIR holds the link's log (orvix_log.txt); the device id is sealed in the
// state folder of XDG_DATA_HOME (no hardware serial is read), so that the
// link and orvssh on one host are distinct devices.
#include <QCoreApplication>
#include <QHostAddress>
#include <QTimer>
#include <QUdpSocket>

#include <cstdio>
#include <string>

#include "overlay/client/machine_sources.h"
#include "overlay/protocol/ids.h"
#include "station/base/app_dir.h"
#include "station/base/local_ports.h"
#include "station/link/orvix_link.h"

namespace {

int usage(const char* why) {
    std::fprintf(stderr, "station-link-host: %s\nusage: station-link-host --key KEYTEXT --board MAC --ssh-port PORT --dir DIR\n",
                 why);
    return 2;
}

quint16 freeUdpPort() {
    QUdpSocket probe;
    probe.bind(QHostAddress(QHostAddress::LocalHost), 0, QAbstractSocket::DontShareAddress);
    return probe.localPort();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString key, dir;
    std::string boardText;
    int sshPort = 0;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--key") key = args[i + 1];
        else if (args[i] == "--board") boardText = args[i + 1].toStdString();
        else if (args[i] == "--ssh-port") sshPort = args[i + 1].toInt();
        else if (args[i] == "--dir") dir = args[i + 1];
        else return usage("unknown flag");
    }
    bool macOk = false;
    const quint64 board = orvix::parseMac(boardText, &macOk);
    if (key.isEmpty() || dir.isEmpty() || !macOk || sshPort <= 0 || sshPort > 65535)
        return usage("--key, --board, --ssh-port and --dir are required");

    orvix::MachineSources nowhere;
    nowhere.dmiTable = (dir + "/no-dmi").toStdString();
    nowhere.machineIdFiles = {(dir + "/no-machine-id").toStdString()};
    orvix::setMachineSourcesForTests(nowhere);
    setApplicationDir(dir);
    LocalPorts ports;
    ports.bridge = freeUdpPort();
    ports.video = freeUdpPort();
    ports.ssh = ports.sshFallback = static_cast<quint16>(sshPort);
    setLocalPorts(ports);

    OrvixLink* link = OrvixLink::instance();
    QString error;
    if (!link->start(key, error)) {
        std::fprintf(stderr, "station-link-host: %s\n", error.toUtf8().constData());
        return 1;
    }
    // The board is made active once it is listed and its session carries a
    // control answer both ways.
    bool listed = false;
    bool active = false;
    QObject::connect(link, &OrvixLink::devicesReceived, [&](const QList<OrvDevice>& devices) {
        for (const OrvDevice& d : devices)
            if (d.mac == board && !listed) {
                listed = true;
                link->setActivePeer(board);
            }
    });
    QObject::connect(link, &OrvixLink::controlDatagramReceived, [&](quint64 from, const QByteArray&) {
        if (from != board || active) return;
        active = true;
        std::printf("board active\n");
        std::fflush(stdout);
    });
    QTimer ask;
    QObject::connect(&ask, &QTimer::timeout, [&] {
        if (!listed) link->requestDirectory();
        else if (!active) link->sendControl("GETS");
        else ask.stop();
    });
    ask.start(500);
    return app.exec();
}
