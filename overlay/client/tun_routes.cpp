// Routes through the adapter with route and netsh command lines, and the
// networks of the host's other interfaces.
#include <bit>
#include <string>

#include "overlay/client/dotted_quad.h"
#include "overlay/client/interface_name.h"
#include "overlay/client/ipv4_address_table.h"
#include "overlay/client/system_command.h"
#include "overlay/client/tun.h"
#include "overlay/protocol/ids.h"

namespace orvix {

namespace {

std::string routeCommand(const std::string& verb, const std::string& destination, int prefix,
                         const std::string& gateway, std::uint32_t ifIndex) {
    std::string line = "route " + verb + " " + destination + " mask " + dottedMask(prefix) + " " +
                       gateway;
    if (ifIndex != 0) line += " if " + std::to_string(ifIndex);
    return line;
}

// Destination and gateway reach the command line unchanged, so only plain
// dotted addresses (and no gateway) are let through.
bool routeArgumentsSafe(const std::string& destination, const std::string& gateway) {
    return isDottedQuad(destination) && (gateway.empty() || isDottedQuad(gateway));
}

}  // namespace

bool TunDevice::addRoute(const std::string& destination, int prefix, const std::string& gateway,
                         std::string& error) {
    // Stays -1 when the arguments are refused, so that case reaches the same error path without
    // running a command.
    int code = -1;
    if (routeArgumentsSafe(destination, gateway)) {
        // Clears an earlier route to the same destination so that the add does not collide with
        // it. The result is ignored, since having nothing to delete is normal, and index 0 keeps
        // the delete from being tied to one interface.
        runCommandLine(routeCommand("delete", destination, prefix, gateway, 0), nullptr);
        code = runCommandLine(routeCommand("add", destination, prefix, gateway, ifIndex_), nullptr);
    }
    if (code == 0) return true;
    error = "route add " + destination + "/" + std::to_string(prefix) + " via " + gateway +
            " failed (route.exe exit code " + std::to_string(code) + ")";
    return false;
}

void TunDevice::delRoute(const std::string& destination, int prefix, const std::string& gateway) {
    if (!routeArgumentsSafe(destination, gateway)) return;
    runCommandLine(routeCommand("delete", destination, prefix, gateway, 0), nullptr);
}

void TunDevice::delHostRoute(const std::string& address) {
    if (address.empty() || address == "0.0.0.0" || !isDottedQuad(address)) return;
    runCommandLine("route delete " + address + " mask 255.255.255.255", nullptr);
}

void TunDevice::delDefaultRoute(bool ipv6) {
    // name_ is empty before the first open and may hold a name that open refused, so it is checked
    // again before it goes into the quoted argument.
    if (name_.empty() || !isValidInterfaceName(name_)) return;
    const std::string family = ipv6 ? "ipv6" : "ipv4";
    const std::string prefix = ipv6 ? "::/0" : "0.0.0.0/0";
    runCommandLine("netsh interface " + family + " delete route prefix=" + prefix +
                       " interface=\"" + name_ + "\" store=active",
                   nullptr);
}

std::vector<AttachedNetwork> TunDevice::attachedNetworks() const {
    std::vector<AttachedNetwork> networks;
    std::vector<Ipv4AddressRow> rows;
    // A failed read returns an empty list, which callers cannot tell from a host without other
    // networks.
    if (!readIpv4AddressTable(rows)) return networks;
    for (const Ipv4AddressRow& row : rows) {
        // With ifIndex_ at 0 the adapter's own rows cannot be recognised and stay in the list.
        if (ifIndex_ != 0 && row.ifIndex == ifIndex_) continue;
        if (row.address == 0 || row.mask == 0) continue;
        // The top octet 127 is loopback.
        if ((row.address >> 24) == 127) continue;
        networks.emplace_back(row.address & row.mask, std::popcount(row.mask));
    }
    return networks;
}

}  // namespace orvix
