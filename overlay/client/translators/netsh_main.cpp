// netsh for this platform: the adapter's address, MTU, DNS and default-route
// commands that the client runs, carried out with iproute2 (and resolvectl
// for per-link DNS). Any other command line is refused.
#include <arpa/inet.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "overlay/client/interface_name.h"
#include "overlay/client/process.h"
#include "overlay/client/translators/translator.h"
#include "overlay/protocol/ids.h"

namespace {

using orvix::translator::report;
using orvix::translator::sameWord;
using Options = std::map<std::string, std::string>;

constexpr const char* kProgram = "netsh";
// Tried in this order by absolute path, so PATH has no say in which program runs.
constexpr const char* kResolvectlCandidates[] = {"/usr/bin/resolvectl", "/bin/resolvectl"};

// An empty result means neither candidate is executable. setDnsServers takes that as success when
// DNS goes back to dhcp, but as exit code 1 when a static server is wanted.
std::string resolvectl() {
    for (const char* path : kResolvectlCandidates) {
        if (::access(path, X_OK) == 0) return path;
    }
    return {};
}

// True when the options hold exactly these keys.
bool hasExactly(const Options& options, std::initializer_list<const char*> keys) {
    // Map keys are unique, so with equal sizes and each listed key present there is no room for an
    // extra one. The list itself must therefore not repeat a key.
    if (options.size() != keys.size()) return false;
    for (const char* key : keys) {
        if (options.count(key) == 0) return false;
    }
    return true;
}

// Prints its own message on failure, so callers return kBadCommandLine directly instead of calling
// report a second time.
bool validName(const std::string& name) {
    if (orvix::isValidInterfaceName(name)) return true;
    report(kProgram, "not an interface name: \"" + name + "\"");
    return false;
}

// interface ipv4 set address name=N source=static address=A mask=M gateway=none
int setAddress(const Options& o) {
    // hasExactly has to come first: at() throws on a missing key, and the short-circuit keeps it
    // from being reached.
    if (!hasExactly(o, {"name", "source", "address", "mask", "gateway"}) ||
        !sameWord(o.at("source"), "static") || !sameWord(o.at("gateway"), "none")) {
        return report(kProgram, "set address: expected name= source=static address= mask= gateway=none");
    }
    const std::string& name = o.at("name");
    if (!validName(name)) return orvix::translator::kBadCommandLine;
    // Both values are parsed before the first ip command runs, so a bad address or mask is refused
    // while the interface still has its old addresses.
    const auto address = orvix::translator::canonicalIpv4(o.at("address"));
    const auto prefix = orvix::translator::prefixOfMask(o.at("mask"));
    if (!address || !prefix) return report(kProgram, "set address: bad address or mask");
    // A static address replaces every IPv4 address the interface had.
    if (int code = orvix::translator::runIp(kProgram, {"-4", "addr", "flush", "dev", name})) {
        return code;
    }
    if (int code = orvix::translator::runIp(
            kProgram, {"addr", "add", *address + "/" + std::to_string(*prefix), "dev", name})) {
        return code;
    }
    // Reached only when the address is in place; the exit code of this last step becomes the exit
    // code of the whole command.
    return orvix::translator::runIp(kProgram, {"link", "set", "dev", name, "up"});
}

// interface ipv4 set subinterface "N" mtu=X store=persistent
int setSubinterface(const std::vector<std::string>& args) {
    // The name is a bare word at args[4] and the options start at args[5], so six words are the
    // minimum.
    if (args.size() < 6) return report(kProgram, "set subinterface: expected a name and mtu=");
    const std::string name = orvix::translator::unquote(args[4]);
    Options o;
    // count() on a map is 0 or 1, so the size must be 1 with mtu alone or 2 with mtu and store.
    // Any other key makes the size too large and is refused.
    if (!orvix::translator::keyValues(args, 5, o) || o.count("mtu") == 0 ||
        o.size() != 1 + o.count("store")) {
        return report(kProgram, "set subinterface: expected mtu= and store=");
    }
    if (!validName(name)) return orvix::translator::kBadCommandLine;
    std::int32_t mtu = 0;
    const std::string& text = o.at("mtu");
    // The length and digit tests must run before std::stoi, which throws on text without a number
    // or out of range. Five digits give at most 99999, which fits an int; 70000 gets that far and
    // is then refused by the upper bound.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos ||
        (mtu = std::stoi(text)) < 68 || mtu > 65535) {
        return report(kProgram, "set subinterface: mtu must be 68 to 65535");
    }
    // The kernel keeps no settings across reboots; store= is accepted as is.
    return orvix::translator::runIp(kProgram, {"link", "set", "dev", name, "mtu", text});
}

// interface ipv4 set dnsservers name=N source=dhcp
// interface ipv4 set dnsservers name=N source=static address=D register=primary validate=no
int setDnsServers(const Options& o) {
    // These two keys are common to both forms; which other keys are allowed depends on source and
    // is checked further down.
    if (o.count("name") == 0 || o.count("source") == 0) {
        return report(kProgram, "set dnsservers: expected name= and source=");
    }
    const std::string& name = o.at("name");
    if (!validName(name)) return orvix::translator::kBadCommandLine;
    const std::string tool = resolvectl();
    // A dhcp request with further keys does not match here and falls through to the static test,
    // which refuses it.
    if (sameWord(o.at("source"), "dhcp") && hasExactly(o, {"name", "source"})) {
        // Without a per-link resolver nothing was set that could be undone.
        if (tool.empty()) return 0;
        // Undoes the per-link settings made by the static form. The exit code is passed on without
        // a message.
        return orvix::runProcess(std::vector<std::string>{tool, "revert", name}, nullptr);
    }
    if (!sameWord(o.at("source"), "static") ||
        !hasExactly(o, {"name", "source", "address", "register", "validate"})) {
        return report(kProgram, "set dnsservers: expected source=dhcp or source=static address=");
    }
    const auto server = orvix::translator::canonicalIpv4(o.at("address"));
    if (!server) return report(kProgram, "set dnsservers: bad server address");
    // The command line was understood but cannot be carried out, so the code is 1 and not the
    // default kBadCommandLine.
    if (tool.empty()) return report(kProgram, "no per-link DNS service (resolvectl) here", 1);
    const int code = orvix::runProcess(std::vector<std::string>{tool, "dns", name, *server}, nullptr);
    // The return value of report is not needed here, because code is returned below on success and
    // failure alike.
    if (code != 0) report(kProgram, "resolvectl dns failed (exit " + std::to_string(code) + ")", code);
    return code;
}

// interface ipv4|ipv6 delete route prefix=P interface="N" store=active
int deleteRoute(bool ipv6, const Options& o) {
    // Two required keys plus an optional store, counted as in setSubinterface. The value of store
    // is not looked at.
    if (o.count("prefix") == 0 || o.count("interface") == 0 ||
        o.size() != 2 + o.count("store")) {
        return report(kProgram, "delete route: expected prefix= interface= store=");
    }
    const std::string& name = o.at("interface");
    if (!validName(name)) return orvix::translator::kBadCommandLine;
    const std::string& prefix = o.at("prefix");
    std::string destination;
    if (ipv6) {
        const std::size_t slash = prefix.find('/');
        in6_addr address{};
        const std::string bits = slash == std::string::npos ? "" : prefix.substr(slash + 1);
        // The slash test comes first, so the address part is cut out only when there is a slash.
        // At most three digits reach std::stoi, so it cannot overflow, and 129 to 999 fail the
        // last test. "::/0" passes with address "::" and bits "0".
        if (slash == std::string::npos ||
            ::inet_pton(AF_INET6, prefix.substr(0, slash).c_str(), &address) != 1 ||
            bits.empty() || bits.size() > 3 ||
            bits.find_first_not_of("0123456789") != std::string::npos || std::stoi(bits) > 128) {
            return report(kProgram, "delete route: bad IPv6 prefix");
        }
        // The parsed address serves only as a check; the text goes to ip as written. The IPv4
        // branch instead rebuilds its text from the parsed numbers.
        destination = prefix;
    } else {
        std::uint32_t network = 0;
        int bits = 0;
        if (!orvix::parseCidrStrict(prefix, network, bits)) {
            return report(kProgram, "delete route: bad IPv4 prefix");
        }
        destination = orvix::uintToIp(network) + "/" + std::to_string(bits);
    }
    // The dev part limits the removal to a route on the named interface.
    return orvix::translator::runIp(
        kProgram, {ipv6 ? "-6" : "-4", "route", "del", destination, "dev", name});
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = orvix::translator::arguments(argc, argv);
    // Four words are required because args[3] is read below before the command is known.
    if (args.size() < 4 || !sameWord(args[0], "interface")) {
        return report(kProgram, "unknown command line");
    }
    const bool ipv4 = sameWord(args[1], "ipv4");
    const bool ipv6 = sameWord(args[1], "ipv6");
    const bool set = sameWord(args[2], "set");
    const bool del = sameWord(args[2], "delete");
    const std::string& what = args[3];

    // Deleting a route is the one command accepted for both address families; the set commands
    // below require ipv4.
    if ((ipv4 || ipv6) && del && sameWord(what, "route")) {
        Options o;
        if (!orvix::translator::keyValues(args, 4, o)) return report(kProgram, "bad option");
        return deleteRoute(ipv6, o);
    }
    // Handled apart from the other set commands because its fifth word is a bare name. keyValues
    // starting at index 4 would refuse it for having no '='.
    if (ipv4 && set && sameWord(what, "subinterface")) return setSubinterface(args);
    if (ipv4 && set && (sameWord(what, "address") || sameWord(what, "dnsservers"))) {
        Options o;
        if (!orvix::translator::keyValues(args, 4, o)) return report(kProgram, "bad option");
        return sameWord(what, "address") ? setAddress(o) : setDnsServers(o);
    }
    return report(kProgram, "unknown command line");
}
