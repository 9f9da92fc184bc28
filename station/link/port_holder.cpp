/*
 * Scans the IPv4 and IPv6 socket tables of one protocol for a local port and turns the matches
 * into a text with the user and, if found, the program. The uid comes straight from the table row;
 * the program takes a second search, matching the row's inode against the descriptor links under
 * /proc. A table or descriptor that cannot be read only shortens the answer, so the caller gets a
 * partial or empty text and no error.
 */
#include "station/link/port_holder.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QStringList>

#include <pwd.h>
#include <unistd.h>

#include <string>

namespace {

constexpr char kTcpListen[] = "0A";

struct Holder {
    uint uid = 0;
    QByteArray inode;
};

// The rows of /proc/net/<table> whose local port is the port: the local
// address is "ADDR:PORT" in hex, the owner's uid and the socket's inode
// follow the queues and timers.
QList<Holder> holdersIn(const QString& table, quint16 port, bool listenersOnly) {
    QList<Holder> found;
    QFile file(QStringLiteral("/proc/net/") + table);
    if (!file.open(QIODevice::ReadOnly)) return found;
    file.readLine();  // the column names
    while (!file.atEnd()) {
        const QList<QByteArray> fields = file.readLine().simplified().split(' ');
        // Index 9, the inode, is the highest one read below, so a shorter row must be skipped.
        if (fields.size() < 10) continue;
        const QByteArray& local = fields[1];
        const int colon = local.lastIndexOf(':');
        bool ok = false;
        // The port is hex: "0100007F:0016" gives 22. A failed parse yields 0, which only ok tells
        // from a real port 0.
        if (colon < 0 || local.mid(colon + 1).toUInt(&ok, 16) != port || !ok) continue;
        if (listenersOnly && fields[3] != kTcpListen) continue;
        found.append(Holder{fields[7].toUInt(), fields[9]});
    }
    return found;
}

QString userName(uint uid) {
    if (const passwd* entry = ::getpwuid(uid)) return QString::fromLocal8Bit(entry->pw_name);
    return QString();
}

// The process with a descriptor on the socket, where /proc lets this user
// see it (its own processes, or all of them for root).
QString programOf(const QByteArray& inode) {
    // Inode 0 means that no process holds the socket any more, as in TIME_WAIT.
    if (inode.isEmpty() || inode == "0") return QString();
    const QString wanted = QStringLiteral("socket:[%1]").arg(QString::fromLatin1(inode));
    const QDir proc(QStringLiteral("/proc"));
    for (const QString& pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        pid.toInt(&numeric);
        if (!numeric) continue;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        // Without the System filter QDir would leave out the links to sockets.
        for (const QString& fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
            char target[64];
            const std::string path = fds.filePath(fd).toStdString();
            // readlink adds no terminator, so the comparison goes by n.
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
            if (n <= 0 || QLatin1String(target, n) != wanted) continue;
            QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
            const QString name =
                comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll().trimmed()) : QString();
            return QStringLiteral("программа %1 (pid %2)").arg(name, pid);
        }
    }
    return QString();
}

}  // namespace

QString describePortHolder(PortProtocol protocol, quint16 port) {
    const bool tcp = protocol == PortProtocol::tcp;
    QList<Holder> holders = holdersIn(tcp ? QStringLiteral("tcp") : QStringLiteral("udp"), port, tcp);
    holders += holdersIn(tcp ? QStringLiteral("tcp6") : QStringLiteral("udp6"), port, tcp);
    QStringList texts;
    QSet<QString> seen;
    for (const Holder& holder : holders) {
        const QString name = userName(holder.uid);
        QString text = name.isEmpty() ? QStringLiteral("uid %1").arg(holder.uid)
                                      : QStringLiteral("пользователь %1 (uid %2)").arg(name).arg(holder.uid);
        const QString program = programOf(holder.inode);
        if (!program.isEmpty()) text += QStringLiteral(", ") + program;
        if (!seen.contains(text)) {
            seen.insert(text);
            texts.append(text);
        }
    }
    return texts.join(QStringLiteral("; "));
}
