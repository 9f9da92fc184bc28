#include "console/lanfwd.h"

#include <fstream>
#include <sstream>

#include "console/log.h"
#include "console/text.h"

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

CommandFn systemCommand(const std::string& program) {
    return [program](const std::vector<std::string>& args) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        return runCommand(argv);
    };
}

// The interface that reaches the probe address, or empty with the error.
std::string interfaceFor(const CommandFn& ip, const std::string& probe, std::string& error) {
    const CommandResult r = ip({"-4", "route", "get", probe});
    const std::string out = trimSpace(r.output);
    if (!r.ok) {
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

std::string Spec::key() const { return table + "/" + chain + " " + joined(words); }

Gateway::Gateway(std::string tun, CommandFn ip, CommandFn iptables, std::string forwardPath)
    : tun_(std::move(tun)),
      ip_(ip ? std::move(ip) : systemCommand("ip")),
      iptables_(iptables ? std::move(iptables) : systemCommand("iptables")),
      forwardPath_(std::move(forwardPath)) {}

CommandResult Gateway::iptables(const std::vector<std::string>& args, std::string& error) {
    CommandResult r = iptables_(args);
    if (!r.ok) {
        const std::string out = trimSpace(r.output);
        error = "iptables " + joined(args) + ": " + (out.empty() ? r.runError : out);
    }
    return r;
}

void Gateway::removeRule(const Spec& rule) {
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
    const auto want = [&wanted](Spec rule) {
        if (!contains(wanted, rule)) wanted.push_back(std::move(rule));
    };
    for (const LAN& lan : lans) {
        std::string error;
        const std::string dev = interfaceFor(ip_, lan.Probe, error);
        if (dev.empty()) {
            logWarn("lan forwarding: no interface for the destination", {{"dest", lan.Dest}, {"err", error}});
            continue;
        }
        if (cidr.empty()) {
            logWarn("lan forwarding: overlay subnet unknown, no source NAT", {{"dest", lan.Dest}, {"lan", dev}});
        }
        want({"filter", "FORWARD", {"-i", tun_, "-o", dev, "-j", "ACCEPT"}});
        want({"filter", "FORWARD",
              {"-i", dev, "-o", tun_, "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j", "ACCEPT"}});
        if (!cidr.empty()) want({"nat", "POSTROUTING", {"-s", cidr, "-o", dev, "-j", "MASQUERADE"}});
    }
    std::vector<Spec> next;
    for (const Spec& rule : owned_) {
        if (contains(wanted, rule)) next.push_back(rule);
        else removeRule(rule);
    }
    if (!wanted.empty()) {
        std::string current;
        if (std::ifstream in(forwardPath_); in) std::getline(in, current, '\0');
        if (trimSpace(current) != "1") {
            std::ofstream out(forwardPath_, std::ios::trunc);
            out << "1\n";
            out.flush();
            if (!out) {
                logWarn("lan forwarding: cannot enable ipv4 forwarding",
                        {{"err", "enable ipv4 forwarding: open " + forwardPath_ + ": cannot write"}});
            }
        }
    }
    for (const Spec& rule : wanted) {
        if (contains(owned_, rule)) continue;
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
            logWarn("lan forwarding: add rule", {{"rule", rule.key()}, {"err", error}});
        }
    }
    owned_ = std::move(next);
}

void Gateway::Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Spec> rules;
    rules.swap(owned_);
    for (const Spec& rule : rules) removeRule(rule);
}

std::vector<Spec> Gateway::owned() const {
    std::lock_guard<std::mutex> lock(mu_);
    return owned_;
}

}  // namespace orvix::console
