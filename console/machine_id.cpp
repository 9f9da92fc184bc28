/*
 * Takes the machine id from the ground station's own reader and the host name from the system.
 */
#include "console/machine_id.h"

#include <unistd.h>

#include <climits>

#include "station/board/keyblob.h"

namespace orvix::console {

std::string consoleMachineId() { return keyBlobMachineId(); }

std::string hostName() {
    char host[HOST_NAME_MAX + 1] = {};
    // The byte held back keeps the zero-filled buffer terminated.
    if (::gethostname(host, sizeof host - 1) == 0) return host;
    return {};
}

}  // namespace orvix::console
