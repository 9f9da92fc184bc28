// The route metric of one network interface for one address family.
#pragma once

#include <string>

namespace orvix {

// Address families as the metric call names them.
inline constexpr int kFamilyIpv4 = 2;
inline constexpr int kFamilyIpv6 = 23;

// Sets the metric of the interface named alias (UTF-16) for the family (2
// IPv4, 23 IPv6); a metric below 1 gives the interface back to the
// automatic metric. True on success; otherwise false with the failed step
// and its code in error, and nothing changed.
bool setInterfaceMetric(const std::u16string& alias, int family, int metric, std::string& error);

}  // namespace orvix
