// The machine id that the key blob's key is derived from, the same bytes
// the ground station uses on this machine, and the host name behind it.
#pragma once

#include <string>

namespace orvix::console {

// The system's machine id as the client library reads it, else the host
// name, else empty.
std::string consoleMachineId();

// The host's name; empty when the system gives none.
std::string hostName();

}  // namespace orvix::console
