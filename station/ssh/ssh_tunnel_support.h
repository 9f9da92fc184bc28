// What the tunnel's files share: its log line writer and the conversion of
// the frame codec's byte vectors. Internal to the tunnel.
#pragma once

#include <QByteArray>
#include <QString>

#include "overlay/protocol/bytes.h"
#include "station/base/orvix_log.h"

namespace tunnel_detail {

// One "ssh: " line in the link's log, whatever the verbose switch says.
inline void sshLog(const QString& text) { orvLog(QStringLiteral("ssh: ") + text); }

inline QByteArray toQt(const orvix::Bytes& frame) {
    return QByteArray(reinterpret_cast<const char*>(frame.data()), static_cast<qsizetype>(frame.size()));
}

}  // namespace tunnel_detail
