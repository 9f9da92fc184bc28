/*
 * Keeps a set of iptables rules and the kernel's IPv4 forwarding switch in step with a list of
 * LANs. Apply asks ip for each LAN's interface, builds the wanted rules and compares them with
 * owned_, deleting what is stale and adding what is missing. Clear takes back the owned rules and
 * the switch. Both hold mu_ from start to end, also while commands run, so calls never interleave
 * and the private helpers must not lock it again.
 */
#include "console/lanfwd.h"

#include <fstream>
#include <sstream>

#include "console/log.h"
#include "console/text.h"
#include "overlay/protocol/ids.h"

namespace orvix::console {
namespace {

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

// The program name is captured by value, so the returned function stays valid after the argument
// is gone.
CommandFn systemCommand(const std::string& program) {
    return [program](const std::vector<std::string>& args) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        return runCommand(argv);
    };
}

// The interface that reaches the probe address, or empty with the error.
// The matching route itself is asked for: for an address of this host the
// plain lookup would name the loopback interface, not the LAN's.
std::string interfaceFor(const CommandFn& ip, const std::string& probe, std::string& error) {
    const CommandResult r = ip({"-4", "route", "get", "fibmatch", probe});
    const std::string out = trimSpace(r.output);
    if (!r.ok) {
        // What the tool printed is preferred as the reason, and runError stands in when it printed
        // nothing.
        error = "ip route get " + probe + ": " + (out.empty() ? r.runError : out);
        return {};
    }
    std::istringstream words(r.output);
    std::string w;
    while (words >> w) {
        if (w == "dev" && words >> w) return w;
    }
    error = "ip route get " + probe + ": no device in " + quoteText(r.output);
    return {};
}

bool contains(const std::vector<Spec>& rules, const Spec& rule) {
    for (const Spec& r : rules) {
        if (r.key() == rule.key()) return true;
    }
    return false;
}

}  // namespace

// Serves as the rule's identity and as its text in the log, for example "filter/FORWARD -i tun0 -o
// eth1 ...". Word order counts, so the same options in another order are a different rule.
std::string Spec::key() const { return table + "/" + chain + " " + joined(words); }

bool lanOf(const std::string& dest, LAN& lan) {
    std::uint32_t network = 0;
    int prefix = 0;
    // On failure the caller's LAN is left untouched.
    if (!parseCidrStrict(dest, network, prefix)) return false;
    lan.Dest = uintToIp(network) + "/" + std::to_string(prefix);
    lan.Probe = uintToIp(prefix >= 31 ? network : network + 1);
    return true;
}

// Construction runs no command and changes nothing on the host. Rules added later stay in place
// until Apply drops them or Clear is called, since the class does no cleanup on destruction.
Gateway::Gateway(std::string tun, CommandFn ip, CommandFn iptables, std::string forwardPath)
    : tun_(std::move(tun)),
      ip_(ip ? std::move(ip) : systemCommand("ip")),
      iptables_(iptables ? std::move(iptables) : systemCommand("iptables")),
      forwardPath_(std::move(forwardPath)) {}

// error is written only when the command fails; on success it keeps its old content.
CommandResult Gateway::iptables(const std::vector<std::string>& args, std::string& error) {
    CommandResult r = iptables_(args);
    if (!r.ok) {
        const std::string out = trimSpace(r.output);
        error = "iptables " + joined(args) + ": " + (out.empty() ? r.runError : out);
    }
    return r;
}

// A failed removal is not retried: both callers stop tracking the rule whatever the outcome.
void Gateway::removeRule(const Spec& rule) {
    // -w makes iptables wait for the lock it shares with other iptables runs instead of failing at
    // once. -D needs the same words the rule was added with.
    std::vector<std::string> args{"-w", "-t", rule.table, "-D", rule.chain};
    args.insert(args.end(), rule.words.begin(), rule.words.end());
    std::string error;
    if (iptables(args, error).ok) {
        logInfo("lan forwarding rule removed", {{"rule", rule.key()}});
    } else {
        logDebug("lan forwarding: remove rule", {{"rule", rule.key()}, {"err", error}});
    }
}

void Gateway::Apply(const std::string& cidr, const std::vector<LAN>& lans) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Spec> wanted;
    // Two LANs with the same network and interface give equal rules, and the duplicate is dropped
    // here so that it is not added twice.
    const auto want = [&wanted](Spec rule) {
        if (!contains(wanted, rule)) wanted.push_back(std::move(rule));
    };
    for (const LAN& lan : lans) {
        // The destination becomes an argument of iptables: only a network
        // in its plain form, never a word that could read as an option.
        LAN net;
        if (!lanOf(lan.Dest, net)) {
            logWarn("lan forwarding: destination is no IPv4 network", {{"dest", quoteText(lan.Dest)}});
            continue;
        }
        std::string error;
        const std::string dev = interfaceFor(ip_, lan.Probe, error);
        // A skipped LAN adds nothing to wanted, so rules owned for it from an earlier call are
        // removed below.
        if (dev.empty()) {
            logWarn("lan forwarding: no interface for the destination", {{"dest", lan.Dest}, {"err", error}});
            continue;
        }
        // The two FORWARD rules are still made. Without masquerading, the LAN's hosts need a route
        // of their own back to the overlay.
        if (cidr.empty()) {
            logWarn("lan forwarding: overlay subnet unknown, no source NAT", {{"dest", lan.Dest}, {"lan", dev}});
        }
        // Traffic from the overlay may open connections into the LAN, while the rule for the other
        // direction accepts only packets that belong or relate to existing ones.
        want({"filter", "FORWARD", {"-i", tun_, "-o", dev, "-d", net.Dest, "-j", "ACCEPT"}});
        want({"filter", "FORWARD",
              {"-i", dev, "-o", tun_, "-s", net.Dest, "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j",
               "ACCEPT"}});
        // Replaces the overlay source address with that of the LAN interface, so hosts in the LAN
        // answer to this machine.
        if (!cidr.empty())
            want({"nat", "POSTROUTING", {"-s", cidr, "-d", net.Dest, "-o", dev, "-j", "MASQUERADE"}});
    }
    // next collects what will be owned after this call: kept rules first, then those found or
    // added below.
    std::vector<Spec> next;
    for (const Spec& rule : owned_) {
        if (contains(wanted, rule)) next.push_back(rule);
        else removeRule(rule);
    }
    // The decision rests on the wanted rules, not on those that could be installed, and comes
    // before any rule is added.
    if (!wanted.empty()) enableForwarding();
    else restoreForwarding();
    for (const Spec& rule : wanted) {
        // An owned rule is taken as present without asking iptables again.
        if (contains(owned_, rule)) continue;
        // -C only tests for the rule. One that is already there is adopted instead of appended a
        // second time, and from then on it is removed like the others.
        std::vector<std::string> check{"-w", "-t", rule.table, "-C", rule.chain};
        check.insert(check.end(), rule.words.begin(), rule.words.end());
        std::string error;
        if (iptables(check, error).ok) {
            next.push_back(rule);
            continue;
        }
        std::vector<std::string> add{"-w", "-t", rule.table, "-A", rule.chain};
        add.insert(add.end(), rule.words.begin(), rule.words.end());
        if (iptables(add, error).ok) {
            next.push_back(rule);
            logInfo("lan forwarding rule added", {{"rule", rule.key()}});
        } else {
            // The rule stays out of next, so the following Apply tries it again.
            logWarn("lan forwarding: add rule", {{"rule", rule.key()}, {"err", error}});
        }
    }
    owned_ = std::move(next);
}

void Gateway::enableForwarding() {
    std::string current;
    // With a null character as the delimiter, getline takes the whole text. An unreadable switch
    // leaves it empty, which is recorded as "0" below if the write succeeds.
    if (std::ifstream in(forwardPath_); in) std::getline(in, current, '\0');
    // forwardBefore_ stays as it is here. When forwarding was on before the gateway came, it stays
    // empty and restoreForwarding leaves the switch alone.
    if (trimSpace(current) == "1") return;
    std::ofstream out(forwardPath_, std::ios::trunc);
    out << "1\n";
    // The stream buffers the text, so a refused write shows in its state only after the flush.
    out.flush();
    if (!out) {
        logWarn("lan forwarding: cannot enable ipv4 forwarding",
                {{"err", "enable ipv4 forwarding: open " + forwardPath_ + ": cannot write"}});
        return;
    }
    // Kept only once: a later switch-on finds the value this gateway wrote.
    if (forwardBefore_.empty()) forwardBefore_ = trimSpace(current).empty() ? "0" : trimSpace(current);
}

void Gateway::restoreForwarding() {
    if (forwardBefore_.empty()) return;
    std::ofstream out(forwardPath_, std::ios::trunc);
    out << forwardBefore_ << "\n";
    out.flush();
    if (!out) {
        logWarn("lan forwarding: cannot restore ipv4 forwarding",
                {{"err", "restore ipv4 forwarding: open " + forwardPath_ + ": cannot write"}});
        // The saved value is kept, so a later Apply without LANs or a later Clear tries again.
        return;
    }
    logInfo("lan forwarding: ipv4 forwarding restored", {{"value", forwardBefore_}});
    // Marks the switch as untouched, so the next switch-on records the value it finds then.
    forwardBefore_.clear();
}

void Gateway::Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Spec> rules;
    // owned_ is empty from here on, so a second Clear has no rules to remove.
    rules.swap(owned_);
    for (const Spec& rule : rules) removeRule(rule);
    restoreForwarding();
}

std::vector<Spec> Gateway::owned() const {
    std::lock_guard<std::mutex> lock(mu_);
    return owned_;
}

}  // namespace orvix::console
