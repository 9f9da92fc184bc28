#include "console/machine_id.h"

#include <unistd.h>

#include <climits>

#include "overlay/client/config.h"

namespace orvix::console {

std::string consoleMachineId() {
    std::string id = machineId();
    return id.empty() ? hostName() : id;
}

std::string hostName() {
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0) return host;
    return {};
}

}  // namespace orvix::console
