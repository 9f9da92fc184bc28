// The adapter's address, MTU and DNS, set with netsh command lines.
#include <string>

#include "overlay/client/dotted_quad.h"
#include "overlay/client/system_command.h"
#include "overlay/client/tun.h"
#include "overlay/protocol/ids.h"

namespace orvix {

namespace {

// The code may also be -1 from configure, when an address was refused and no command was run.
std::string netshFailure(const std::string& step, int code) {
    return step + " failed (netsh exit code " + std::to_string(code) + ")";
}

}  // namespace

// The steps run in order: address, MTU, DNS. Only a failed address or a failed static DNS server
// makes the result false, and earlier steps are not undone. The option names must match what the
// netsh translator accepts, since its setAddress and setDnsServers refuse missing or extra keys.
bool TunDevice::configure(const std::string& ip, int prefix, std::uint16_t mtu,
                          const std::string& dns, std::string& error,
                          const std::atomic<bool>* cancel) {
    if (!isOpen()) {
        error = "tunnel is not open";
        return false;
    }
    // The quotes keep a name with blanks together as one word of the command line.
    const std::string quotedName = "\"" + name_ + "\"";

    // The address goes into the command line as it stands, so anything but
    // one dotted address fails here like a command that could not run.
    const int addressCode =
        isDottedQuad(ip)
            ? runCommandLine("netsh interface ipv4 set address name=" + quotedName +
                                 " source=static address=" + ip + " mask=" + dottedMask(prefix) +
                                 " gateway=none",
                             cancel)
            : -1;
    if (addressCode != 0) {
        error = netshFailure("assigning the virtual address", addressCode);
        return false;
    }

    // The result is not checked, so a refused MTU does not stop the DNS step.
    if (mtu != 0) {
        runCommandLine("netsh interface ipv4 set subinterface " + quotedName +
                           " mtu=" + std::to_string(mtu) + " store=persistent",
                       cancel);
    }

    // The result is ignored here too: configure succeeds even when the switch to dhcp fails.
    if (dns.empty()) {
        runCommandLine("netsh interface ipv4 set dnsservers name=" + quotedName + " source=dhcp",
                       cancel);
        return true;
    }
    const int dnsCode =
        isDottedQuad(dns)
            ? runCommandLine("netsh interface ipv4 set dnsservers name=" + quotedName +
                                 " source=static address=" + dns +
                                 " register=primary validate=no",
                             cancel)
            : -1;
    // The address and MTU set above stay in place when this fails.
    if (dnsCode != 0) {
        error = netshFailure("setting DNS", dnsCode);
        return false;
    }
    return true;
}

}  // namespace orvix
