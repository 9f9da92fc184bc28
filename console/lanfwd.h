// The LAN-forwarding gateway: for LANs that the coordinator routes through
// this client, the firewall rules that let overlay traffic in and out of
// the LAN's interface (and masquerade it), kept in step with the route
// list and removed again when the client stops.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "console/command.h"

namespace orvix::console {

// One firewall rule: table, chain and the rule's words.
struct Spec {
    std::string table;
    std::string chain;
    std::vector<std::string> words;
    // "table/chain w1 w2 ...": two rules are the same when these are.
    std::string key() const;
};

// A LAN to forward: the route's destination and an address inside it,
// whose route names the interface that reaches the LAN.
struct LAN {
    std::string Dest;
    std::string Probe;
};

// One IPv4 network of this host.
struct LocalNet {
    std::uint32_t Base = 0;  // host value, first octet in the top byte
    int Bits = 0;
};

// Runs one command given its arguments without the program name.
using CommandFn = std::function<CommandResult(const std::vector<std::string>& args)>;

class Gateway {
public:
    // `tun` is the overlay interface's name. Empty functions run the
    // system's ip and iptables; `forwardPath` is the IPv4 forwarding switch.
    explicit Gateway(std::string tun, CommandFn ip = {}, CommandFn iptables = {},
                     std::string forwardPath = "/proc/sys/net/ipv4/ip_forward");

    // Makes the owned rules those the LANs need: finds each LAN's interface,
    // removes owned rules no longer wanted, switches forwarding on, and adds
    // (or adopts, when already present) the missing ones. Each rule names
    // the LAN's network, so only traffic to and from the LAN passes. A LAN
    // whose destination is no IPv4 network is skipped with a warning.
    // Forwarding goes back to what it was once no LAN is wanted.
    void Apply(const std::string& cidr, const std::vector<LAN>& lans);
    // Removes every rule it owns and puts forwarding back as it found it.
    void Clear();
    // The rules it owns now.
    std::vector<Spec> owned() const;

private:
    void removeRule(const Spec& rule);
    CommandResult iptables(const std::vector<std::string>& args, std::string& error);
    // Lock held: switches forwarding on, keeping the value it had.
    void enableForwarding();
    // Lock held: puts back the value enableForwarding found.
    void restoreForwarding();

    std::string tun_;
    CommandFn ip_;
    CommandFn iptables_;
    std::string forwardPath_;
    mutable std::mutex mu_;
    std::vector<Spec> owned_;
    // The switch's text before this gateway turned it on; empty while it
    // has not changed it.
    std::string forwardBefore_;
};

// The LAN of a routed destination "a.b.c.d/p": the network with its host
// bits cleared, probed at its first host (the address itself for /31 and
// /32). False for a text that is no IPv4 network.
bool lanOf(const std::string& dest, LAN& lan);

// Every IPv4 network of this host's interfaces except `tun` and loopback:
// contiguous masks of 1 to 32 bits, base address not 0, each pair once.
std::vector<LocalNet> LocalNets(const std::string& tun);

}  // namespace orvix::console
