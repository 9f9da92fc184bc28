// Running a system command with an argument vector (never a shell) and
// taking its combined output, for the gateway's ip and iptables calls.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace orvix::console {

struct CommandResult {
    bool ok = false;       // started and exited with status 0
    std::string output;    // standard output and standard error together
    std::string runError;  // why it failed when it did: "exit status 1", a start error
};

// Runs argv[0] (looked up in the system folders /usr/sbin, /usr/bin, /sbin,
// /bin) with the rest as its arguments, standard input from /dev/null; a
// command still running after `limit` is killed and counts as failed.
CommandResult runCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace orvix::console
