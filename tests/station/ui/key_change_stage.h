// The key change as both board choosers meet it, case by case: the key
// the storage held before, a link that starts or cannot, and a key blob
// that can or cannot be written.
#pragma once

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QString>
#include <QUdpSocket>

#include <functional>

#include "overlay/client/config.h"
#include "station/base/local_ports.h"
#include "station/link/orvix_link.h"

namespace tarvex::test {

enum class KeyOutcome { Invalid, StartFails, Stored, NotStored };

// Where the link keeps the network key of this test's user.
inline QString keyBlobPath() {
    return QString::fromStdString(orvix::Config::defaultDir()) + "/activation.keybin";
}

// Sets the stage for one case: previous stored, the link running, and
// then for StartFails the link stopped with its bridge port held by
// bridgeTaken (so the next start fails), for NotStored a folder where the
// blob goes (so it cannot be written). False when the stage cannot be set.
inline bool stageKeyCase(KeyOutcome outcome, const QString& previous, OrvixLink& link,
                         const std::function<bool()>& startLink, QUdpSocket& bridgeTaken) {
    const QString blob = keyBlobPath();
    QDir(blob).removeRecursively();
    if (!OrvixLink::saveKey(previous)) return false;
    if (!link.isConnected() && !startLink()) return false;
    if (outcome == KeyOutcome::StartFails) {
        link.stop();
        if (!bridgeTaken.bind(QHostAddress(QHostAddress::LocalHost), localPorts().bridge,
                              QAbstractSocket::DontShareAddress))
            return false;
    }
    if (outcome == KeyOutcome::NotStored) {
        QFile::remove(blob);
        if (!QDir().mkpath(blob + "/taken")) return false;
    }
    return true;
}

}  // namespace tarvex::test
