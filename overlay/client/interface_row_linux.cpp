// The interface rows over the kernel's per-interface settings in
// /proc/sys/net. Linux keeps no per-interface route metric: each route
// carries its own, chosen by whoever adds it, which is the automatic
// metric's behaviour. So an automatic row is what every interface already
// has, and a fixed metric cannot be stored.
#include <net/if.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "overlay/client/interface_name.h"
#include "overlay/client/interface_metric.h"
#include "overlay/client/interface_row.h"

namespace orvix {

namespace {

std::string familyFolder(int family) {
    return family == kFamilyIpv4 ? "/proc/sys/net/ipv4/conf/" : "/proc/sys/net/ipv6/conf/";
}

bool ipv6Disabled(const std::string& folder) {
    std::ifstream in(folder + "/disable_ipv6");
    char c = '0';
    return in.get(c) && c == '1';
}

}  // namespace

unsigned interfaceIndexOfAlias(const std::string& name, std::uint32_t& index) {
    // The name becomes part of a path below, so it must be one name.
    if (!isValidInterfaceName(name)) return ENODEV;
    const unsigned found = ::if_nametoindex(name.c_str());
    if (found == 0) return static_cast<unsigned>(errno != 0 ? errno : ENODEV);
    index = found;
    return 0;
}

unsigned readIpInterfaceRow(IpInterfaceRow& row) {
    if (row.family != kFamilyIpv4 && row.family != kFamilyIpv6) return EAFNOSUPPORT;
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(row.ifIndex, name) == nullptr) return ENODEV;
    const std::string folder = familyFolder(row.family) + name;
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ENOENT;
    if (row.family == kFamilyIpv6 && ipv6Disabled(folder)) return ENOENT;
    row.name = name;
    row.metric = 0;
    row.useAutomaticMetric = true;
    return 0;
}

unsigned writeIpInterfaceRow(const IpInterfaceRow& row) {
    if (row.useAutomaticMetric) return 0;
    return EOPNOTSUPP;
}

}  // namespace orvix
