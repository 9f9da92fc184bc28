// Who holds a local port the station wanted: read from the kernel's socket
// tables, so that a refused bind can name the other user (and the program,
// where this user may see its descriptors) instead of leaving the operator
// to guess.
#pragma once

#include <QString>
#include <QtGlobal>

enum class PortProtocol { udp, tcp };

// The holders of the port on any local address, as one text such as
// "пользователь nobody (uid 65534), программа python3 (pid 4242)";
// empty when the tables show no socket on it. TCP counts listeners only.
QString describePortHolder(PortProtocol protocol, quint16 port);
