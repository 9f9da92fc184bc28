#include "station/link/ssh_tunnel.h"

// The listeners and the channels come with the tunnel itself; until then
// the link's calls find nothing to open, close or carry.

SshTunnel::SshTunnel(QObject* parent) : QObject(parent) {}

void SshTunnel::start() {}

void SshTunnel::stop() {}

void SshTunnel::onFrame(quint64 from, const QByteArray& frame) {
    Q_UNUSED(from);
    Q_UNUSED(frame);
}
