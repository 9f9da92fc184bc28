// The soak: a station engine exchanges numbered datagrams with one test
// board through the impairment proxy and with another through the
// coordinator's relay, while SSH transfers run through the real orvssh to
// a third board and a real sshd. It counts what was carried, lost and
// delivered twice, and samples the resident memory over the steady phase.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tests/reliability/soak/impairment_proxy.h"

namespace orvix::test {

struct SoakSettings {
    std::uint64_t datagrams = 20000;  // over both paths; every fifth through the relay
    std::uint64_t rate = 20000;       // datagrams per second offered
    Impairment impairment{20, 20, 30, 100, std::chrono::microseconds(2000), 7};
    int sshTransfers = 2;             // alternately up and down
    std::uint64_t sshBytes = 256 * 1024;
    std::uint64_t rssGrowthBoundKiB = 8 * 1024;
    std::string orvssh;               // the orvssh binary; empty: no SSH part
};

struct SoakFigures {
    std::uint64_t sentProxy = 0, sentRelay = 0;
    std::uint64_t deliveredProxy = 0, deliveredRelay = 0;  // distinct sequence numbers back
    std::uint64_t bytesCarried = 0;       // payload bytes of the distinct deliveries, both ways
    std::uint64_t duplicates = 0;         // a sequence number delivered more than once
    std::uint64_t corrupted = 0;          // a payload that does not match its number
    std::uint64_t boardDuplicates = 0;    // the boards' own count of repeats they were handed
    ProxyCounts proxy;
    std::uint64_t relayed = 0;            // inner packets the coordinator carried
    std::string proxyPath;                // the engine's path to the proxied board at the end
    long rssStartKiB = 0, rssEndKiB = 0;
    int sshTransfers = 0, sshMatches = 0;
    std::string sshSkipped;               // why there was no SSH part
    double seconds = 0;
};

// Runs the soak. False with a reason when the set-up failed; the figures
// then hold what was reached.
bool runSoak(const SoakSettings& settings, SoakFigures& figures, std::string& error);

// SSH transfers through orvssh to a board whose channels reach a real
// sshd; see soak_ssh.cpp. Runs on its own thread beside the datagrams.
class SshTransfers {
public:
    SshTransfers();
    ~SshTransfers();
    // Starts sshd, the board and orvssh on the coordinator of this key.
    // False with the reason when this host cannot (no root, no OpenSSH).
    bool start(const std::string& orvssh, const std::string& networkKey, std::string& reason);
    // Runs the transfers, alternately up and down; counts and matches.
    void run(int transfers, std::uint64_t bytes, int& done, int& matched, std::string& failure);
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvix::test
