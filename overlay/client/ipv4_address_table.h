// The machine's IPv4 address table: one row per address of every interface.
#pragma once

#include <cstdint>
#include <vector>

namespace orvix {

struct Ipv4AddressRow {
    std::uint32_t address = 0;  // host order
    std::uint32_t mask = 0;     // host order
    std::uint32_t ifIndex = 0;
};

// Every IPv4 address of every interface, sorted by address; false when the
// table cannot be read.
bool readIpv4AddressTable(std::vector<Ipv4AddressRow>& rows);

}  // namespace orvix
