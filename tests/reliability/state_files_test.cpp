// A state file rewritten by a process that is killed at a random moment
// holds its old content or a new one, never a broken one: a child rewrites
// device.id, identity.key, peers.known or orvix.conf in a loop through the
// library's own writers, gets SIGKILL many times over, and each time the
// library's reader must find a whole version in the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "tests/overlay/engine/engine_test_support.h"
#include "tests/reliability/state_rewrites.h"

extern char** environ;

namespace orvix::test {
namespace {

// Kills per file; ORVIX_RELIABILITY_KILLS raises it for a longer run.
int killRounds() {
    const char* v = std::getenv("ORVIX_RELIABILITY_KILLS");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 60;
}

pid_t spawnRewriter(StateFile file, const std::string& dir, std::uint64_t first) {
    std::vector<std::string> args = {ORVIX_STATE_REWRITER, stateFileName(file), dir, std::to_string(first)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

class InterruptedWrite : public ::testing::TestWithParam<StateFile> {
protected:
    void SetUp() override { useRewriteMachineSources(); }
    TempDir dir;
};

TEST_P(InterruptedWrite, KilledWriterLeavesTheOldOrTheNewFile) {
    const StateFile file = GetParam();
    ASSERT_TRUE(writeStateVersion(file, dir.path(), 1));
    std::uint64_t old = 0;
    std::string what;
    ASSERT_TRUE(readStateVersion(file, dir.path(), old, what)) << what;
    ASSERT_EQ(old, 1u);

    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> delayUs(0, 30000);
    const int rounds = killRounds();
    int changed = 0;
    for (int round = 1; round <= rounds; ++round) {
        // Versions of each round are numbered apart, so a read tells the
        // old content from this round's new ones.
        const std::uint64_t first = static_cast<std::uint64_t>(round) * 1000000 + 1;
        const pid_t child = spawnRewriter(file, dir.path(), first);
        ASSERT_GT(child, 0);
        // The kill lands at a random moment after the child's first write of
        // this round, among the writes that follow, however slowly the
        // machine started the child.
        const bool wrote = waitUntil(
            [&] {
                std::uint64_t seen = 0;
                std::string ignored;
                return readStateVersion(file, dir.path(), seen, ignored) && seen >= first;
            },
            60s);
        if (wrote) std::this_thread::sleep_for(std::chrono::microseconds(delayUs(pick)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A rewriter that stopped by itself failed to write: that is a fault too.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the rewriter ended with status " << status;
        ASSERT_TRUE(wrote) << stateFileName(file) << ": the rewriter wrote nothing in round " << round;

        std::uint64_t now = 0;
        ASSERT_TRUE(readStateVersion(file, dir.path(), now, what))
            << stateFileName(file) << " after kill " << round << ": " << what;
        ASSERT_TRUE(now >= first)
            << stateFileName(file) << " after kill " << round << " holds version " << now
            << ", not one of this round's (it began at " << first << ")";
        if (now != old) ++changed;
        old = now;
    }
    // Every kill landed after a new version was in place.
    EXPECT_EQ(changed, rounds);
    std::cout << "interrupted writes: " << stateFileName(file) << ": " << rounds << " kills, " << changed
              << " after new versions, 0 broken files\n";
}

INSTANTIATE_TEST_SUITE_P(StateFiles, InterruptedWrite,
                         ::testing::Values(StateFile::DeviceId, StateFile::Identity, StateFile::PeerPins,
                                           StateFile::Config),
                         [](const ::testing::TestParamInfo<StateFile>& info) {
                             switch (info.param) {
                                 case StateFile::DeviceId: return std::string("DeviceId");
                                 case StateFile::Identity: return std::string("Identity");
                                 case StateFile::PeerPins: return std::string("PeerPins");
                                 case StateFile::Config: return std::string("Config");
                             }
                             return std::string("Unknown");
                         });

}  // namespace
}  // namespace orvix::test
