/*
 * Builds throwaway network namespaces by running the ip tool, and wires three of them into a hub
 * with two members. Commands run through ip need no thread switch, whereas a sysctl write moves
 * the calling thread into the namespace and back. Failures are not thrown: each constructor leaves
 * ok() false, so callers check it before using the object.
 */
#include "tests/overlay/engine/netns_topology.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>

namespace orvix::test {

namespace {

using ::orvix::testing::CapturedRun;
using ::orvix::testing::addNamespace;
using ::orvix::testing::ipProgram;
using ::orvix::testing::runCaptured;

const char* findProgram(std::initializer_list<const char*> candidates) {
    for (const char* p : candidates)
        if (::access(p, X_OK) == 0) return p;
    return nullptr;
}

}  // namespace

std::string pingProgram() {
    const char* ping = findProgram({"/usr/bin/ping", "/bin/ping", "/usr/sbin/ping"});
    return ping == nullptr ? std::string() : std::string(ping);
}

std::string netnsUnavailableReason() {
    if (::geteuid() != 0) return "not running as root";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
    if (ipProgram() == nullptr) return "iproute2 is not installed";
    if (pingProgram().empty()) return "ping (iputils-ping) is not installed";
    return {};
}

Netns::Netns(const std::string& role) {
    static std::atomic<int> counter{0};
    // On a host that lacks a prerequisite the name stays empty and ok() false, and nothing is
    // created.
    if (!netnsUnavailableReason().empty()) return;
    // The pid separates concurrent test processes and the counter separates objects within one: in
    // process 4321 the first hub is orvix-tn4321-0hub.
    name_ = "orvix-tn" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + role;
    if (!addNamespace(name_)) {
        // An empty name tells the destructor there is nothing to delete. If only raising loopback
        // fails, the name stays and the namespace is still deleted.
        name_.clear();
        return;
    }
    ok_ = ip({"link", "set", "lo", "up"}).code == 0;
}

Netns::~Netns() {
    if (!name_.empty()) runCaptured({ipProgram(), "netns", "delete", name_});
}

CapturedRun Netns::ip(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{ipProgram(), "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCaptured(argv);
}

CapturedRun Netns::exec(const std::vector<std::string>& argv) const {
    std::vector<std::string> full{ipProgram(), "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return runCaptured(full);
}

bool Netns::ping(const std::string& address, int count) const {
    // Answered within a generous time rather than within one echo's wait:
    // a busy machine may hold a single echo up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Runs at least once; the deadline is checked only between runs, so the last one may end after
    // it.
    do {
        if (exec({pingProgram(), "-c", std::to_string(count), "-W", "2", address}).code == 0)
            return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

bool Netns::setSysctl(const std::string& path, const std::string& value) const {
    EnterNetns inside(*this);
    if (!inside.ok()) return false;
    // /proc/sys/net shows the namespace of the thread that opens it.
    std::ofstream out("/proc/sys/net/" + path);
    out << value << "\n";
    // Closing flushes the buffered value, so a write the kernel rejects shows in the stream state
    // tested next.
    out.close();
    return static_cast<bool>(out);
}

EnterNetns::EnterNetns(const Netns& ns) {
    if (!ns.ok()) return;
    // Opened before the switch, because this path names whichever namespace the thread is in at
    // that moment.
    homeFd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    // The thread moves only if both descriptors opened, so it never enters without a way back.
    ok_ = homeFd_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
}

EnterNetns::~EnterNetns() {
    if (homeFd_ >= 0) {
        ::setns(homeFd_, CLONE_NEWNET);
        ::close(homeFd_);
    }
}

TwoMembers::TwoMembers() {
    if (!hub.ok() || !a.ok() || !b.ok()) return;
    struct Link {
        const Netns& member;
        const char* hubSide;
        const char* hubAddress;
        const char* memberAddress;
    };
    const Link links[] = {{a, "va", kHubAddressA, kMemberA}, {b, "vb", kHubAddressB, kMemberB}};
    // The first failed command stops the setup with ok() still false. The default route comes
    // last, since its gateway is reachable only once eth0 has its address and is up.
    for (const Link& l : links) {
        const bool made =
            hub.ip({"link", "add", l.hubSide, "type", "veth", "peer", "name", "eth0", "netns",
                    l.member.name()}).code == 0 &&
            hub.ip({"addr", "add", std::string(l.hubAddress) + "/24", "dev", l.hubSide}).code == 0 &&
            hub.ip({"link", "set", l.hubSide, "up"}).code == 0 &&
            l.member.ip({"addr", "add", std::string(l.memberAddress) + "/24", "dev", "eth0"})
                    .code == 0 &&
            l.member.ip({"link", "set", "eth0", "up"}).code == 0 &&
            l.member.ip({"route", "add", "default", "via", l.hubAddress}).code == 0;
        if (!made) return;
    }
    ok_ = setForwarding(false);
}

bool TwoMembers::setForwarding(bool on) const {
    return hub.setSysctl("ipv4/ip_forward", on ? "1" : "0");
}

}  // namespace orvix::test
