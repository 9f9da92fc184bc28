// A network namespace of its own for one test, so that adapters, addresses
// and routes made by the test never touch the host's network.
#pragma once

#include <string>
#include <vector>

#include "tests/common/environment.h"

namespace orvix::testing {

// Exit code and standard output of a program run without a shell.
struct CapturedRun {
    int code = -1;
    std::string out;
};
CapturedRun runCaptured(const std::vector<std::string>& argv);

// iproute2's ip program, or null where it is not installed.
const char* ipProgram();

// `ip netns add NAME`. Names made of this process's id can only be taken by
// a dead process that had the same id (a test killed at its time limit
// never deletes its own), so a namespace already there by that name is
// deleted first.
bool addNamespace(const std::string& name);

// Creates a uniquely named namespace (ip netns add) and moves the calling
// thread into it; programs started from this thread run inside it too. The
// destructor moves the thread back and deletes the namespace.
class NetnsScope {
public:
    NetnsScope();
    ~NetnsScope();
    NetnsScope(const NetnsScope&) = delete;
    NetnsScope& operator=(const NetnsScope&) = delete;

    // False (with the reason) when namespaces or the tun driver are not
    // available here; the test should then skip.
    bool ok() const { return ok_; }
    const std::string& reason() const { return reason_; }
    const std::string& name() const { return name_; }

private:
    bool ok_ = false;
    bool created_ = false;
    std::string reason_;
    std::string name_;
    int homeFd_ = -1;
};

// The output of `ip -j <args>` inside the current namespace.
std::string ipJson(const std::vector<std::string>& args);

}  // namespace orvix::testing

// Enters a namespace of its own for the rest of the test, or skips (fails
// where ORVIX_REQUIRE_ALL is set) when none can be made.
#define ORVIX_ENTER_NETNS(scope)                                                            \
    ::orvix::testing::NetnsScope scope;                                                     \
    if (!scope.ok())                                                                        \
    ORVIX_SKIP_OR_FAIL("needs root, network namespaces and /dev/net/tun: " << scope.reason())
