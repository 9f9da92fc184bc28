// Network namespaces for the tunnel tests: several at once, each with a
// unique name, entered per thread for as long as a scope lasts (a thread
// started inside, such as an engine's or a coordinator's, stays there), and
// deleted afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/overlay/client/netns_scope.h"

namespace orvix::test {

// Why namespaces with a tun driver (and ping) cannot be used here; empty
// when they can.
std::string netnsUnavailableReason();
// The ping program's path; empty when it is not installed.
std::string pingProgram();

// One namespace, created with its loopback up and deleted by the destructor.
class Netns {
public:
    explicit Netns(const std::string& role);
    ~Netns();
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    // Runs `ip <args>` inside the namespace; the exit code and output.
    ::orvix::testing::CapturedRun ip(const std::vector<std::string>& args) const;
    // Runs a program inside the namespace (ip netns exec).
    ::orvix::testing::CapturedRun exec(const std::vector<std::string>& argv) const;
    // `ping -c <count> -W 2 <address>` inside the namespace, again until
    // answered or 30 s have passed; true when answered.
    bool ping(const std::string& address, int count = 3) const;
    // Writes a value to a file of /proc/sys/net as this namespace sees it.
    bool setSysctl(const std::string& path, const std::string& value) const;

private:
    bool ok_ = false;
    std::string name_;
};

// Moves the calling thread into a namespace until the scope ends.
class EnterNetns {
public:
    explicit EnterNetns(const Netns& ns);
    ~EnterNetns();
    EnterNetns(const EnterNetns&) = delete;
    EnterNetns& operator=(const EnterNetns&) = delete;
    bool ok() const { return ok_; }

private:
    int homeFd_ = -1;
    bool ok_ = false;
};

// Two members, each in a namespace of its own, joined through a third
// namespace ("hub") by one veth pair each:
//   member a  192.168.201.2/24  <->  hub 192.168.201.1/24
//   member b  192.168.202.2/24  <->  hub 192.168.202.1/24
// The hub forwards between the members only while forwarding is on, so
// with it off they reach the hub (and a coordinator on it) but not each
// other.
struct TwoMembers {
    TwoMembers();
    bool ok() const { return ok_; }
    bool setForwarding(bool on) const;

    static constexpr const char* kHubAddressA = "192.168.201.1";
    static constexpr const char* kHubAddressB = "192.168.202.1";
    static constexpr const char* kMemberA = "192.168.201.2";
    static constexpr const char* kMemberB = "192.168.202.2";

    Netns hub{"hub"};
    Netns a{"a"};
    Netns b{"b"};

private:
    bool ok_ = false;
};

}  // namespace orvix::test
