// The programs that hold given sockets, found by their descriptors under
// /proc/<pid>/fd where this user may see them (its own processes, or all
// of them for root). Another user can open descriptors by the hundred
// thousand, so the processes of the sockets' users and those with the
// fewest descriptors are searched first, and the search stops at a
// deadline, naming what it found by then.
#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QtGlobal>

#include <chrono>

struct SocketProgram {
    QString name;  // from /proc/<pid>/comm, its line end dropped
    qint64 pid = 0;
};

// The first process found holding each socket inode, searched until every
// inode is found or the budget is spent. users are the sockets' owners,
// whose processes are searched first.
QHash<quint64, SocketProgram> programsHoldingSockets(const QSet<quint64>& inodes, const QSet<uint>& users,
                                                     std::chrono::steady_clock::duration budget);
