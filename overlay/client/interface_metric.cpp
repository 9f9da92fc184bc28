/*
 * Sets an interface's metric by read, change and write: the alias gives the index, index and
 * family select the row, and the changed row goes back. The first failing step ends the call, so
 * nothing is written after a failed lookup or read.
 */
#include "overlay/client/interface_metric.h"

#include "overlay/client/interface_row.h"
#include "overlay/client/text.h"

namespace orvix {

bool setInterfaceMetric(const std::u16string& alias, int family, int metric, std::string& error) {
    const std::string name = wideToUtf8(alias);
    IpInterfaceRow row;
    if (const unsigned code = interfaceIndexOfAlias(name, row.ifIndex); code != 0) {
        error = "cannot resolve interface \"" + name + "\" (error " + std::to_string(code) + ")";
        return false;
    }
    row.family = family;
    if (const unsigned code = readIpInterfaceRow(row); code != 0) {
        error = "GetIpInterfaceEntry failed (error " + std::to_string(code) + ")";
        return false;
    }
    // Both 0 and -5 become metric 0 with the automatic flag, so a negative number never reaches
    // the unsigned cast.
    if (metric >= 1) {
        row.metric = static_cast<std::uint32_t>(metric);
        row.useAutomaticMetric = false;
    } else {
        row.metric = 0;
        row.useAutomaticMetric = true;
    }
    if (const unsigned code = writeIpInterfaceRow(row); code != 0) {
        error = "SetIpInterfaceEntry failed (error " + std::to_string(code) + ")";
        return false;
    }
    return true;
}

}  // namespace orvix
