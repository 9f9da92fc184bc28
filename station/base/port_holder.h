// Who holds a local port the station wanted: asked of the kernel, so that a
// refused bind can name the other user (and the program, where this user
// may see its descriptors) instead of leaving the operator to guess.
#pragma once

#include <QString>
#include <QtGlobal>

#include <chrono>

enum class PortProtocol { udp, tcp };

// The holders of the port on any local address, as one text such as
// "пользователь nobody (uid 65534), программа python3 (pid 4242)";
// empty when the kernel shows no socket on it. TCP counts listeners only.
// The search for the programs stops after programSearch (it runs on the
// caller's thread, the GUI's for every caller, while another user's
// descriptors can number in the hundreds of thousands); a holder whose
// program was not found by then is named by user and uid alone. Control
// characters in a name become U+FFFD.
inline constexpr std::chrono::milliseconds kPortHolderProgramSearch{250};
QString describePortHolder(PortProtocol protocol, quint16 port,
                           std::chrono::milliseconds programSearch = kPortHolderProgramSearch);
