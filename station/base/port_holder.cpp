#include "station/base/port_holder.h"

#include <QSet>
#include <QStringList>

#include <vector>

#include "overlay/client/socket_owners.h"
#include "station/base/socket_programs.h"

namespace {

// A program may name itself anything, a line end or a terminal escape
// included: the text goes on one line of the box and of the log, so every
// character that is not printable becomes U+FFFD.
QString printable(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const char32_t c : text.toUcs4()) {
        if (QChar::isPrint(c)) out += QString::fromUcs4(&c, 1);
        else out += QChar(QChar::ReplacementCharacter);
    }
    return out;
}

}  // namespace

QString describePortHolder(PortProtocol protocol, quint16 port, std::chrono::milliseconds programSearch) {
    const bool tcp = protocol == PortProtocol::tcp;
    const std::vector<orvix::SocketOwner> owners =
        orvix::socketsOnLocalPort(tcp ? orvix::SocketKind::tcp : orvix::SocketKind::udp, port, tcp);
    QSet<quint64> inodes;
    QSet<uint> users;
    for (const orvix::SocketOwner& owner : owners) {
        if (owner.inode != 0) inodes.insert(owner.inode);
        users.insert(owner.uid);
    }
    const QHash<quint64, SocketProgram> programs = programsHoldingSockets(inodes, users, programSearch);

    QStringList texts;
    QSet<QString> seen;
    for (const orvix::SocketOwner& owner : owners) {
        QString text = QString::fromStdString(orvix::socketOwnerText(owner.uid));
        const auto program = programs.constFind(owner.inode);
        if (program != programs.constEnd())
            text += QStringLiteral(", программа %1 (pid %2)").arg(program->name).arg(program->pid);
        text = printable(text);
        if (!seen.contains(text)) {
            seen.insert(text);
            texts.append(text);
        }
    }
    return texts.join(QStringLiteral("; "));
}
