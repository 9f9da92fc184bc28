// One interface's per-family IP settings, as the metric call reads and
// writes them: the platform layer under setInterfaceMetric.
#pragma once

#include <cstdint>
#include <string>

namespace orvix {

struct IpInterfaceRow {
    int family = 0;              // 2 IPv4, 23 IPv6
    std::uint32_t ifIndex = 0;   // the interface's identity
    std::string name;
    std::uint32_t metric = 0;
    bool useAutomaticMetric = true;
};

// The interface index of an interface name; 0 on success, else the
// system's error code (and index untouched).
unsigned interfaceIndexOfAlias(const std::string& name, std::uint32_t& index);

// Reads the row of the interface (row.family and row.ifIndex set by the
// caller); 0 on success, else the system's error code.
unsigned readIpInterfaceRow(IpInterfaceRow& row);

// Writes the row back; 0 on success, else the system's error code.
unsigned writeIpInterfaceRow(const IpInterfaceRow& row);

}  // namespace orvix
