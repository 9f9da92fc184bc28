#include "tests/reliability/station_soak/socket_drops.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace orvix::test {

std::optional<std::uint64_t> udpSocketDrops(const Endpoint& bound) {
    // /proc/net/udp names the local address as the 32-bit value in memory
    // printed in hexadecimal (byte order of the host), then the port.
    char local[32];
    const unsigned address = unsigned{bound.IP[0]} | unsigned{bound.IP[1]} << 8 | unsigned{bound.IP[2]} << 16 |
                             unsigned{bound.IP[3]} << 24;
    std::snprintf(local, sizeof local, "%08X:%04X", address, unsigned{bound.Port});
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, listed, field;
        fields >> slot >> listed;
        if (listed != local) continue;
        std::string last;
        while (fields >> field) last = field;
        try {
            return std::stoull(last);
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace orvix::test
