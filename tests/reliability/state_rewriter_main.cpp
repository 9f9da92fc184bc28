// Rewrites one state file in a loop, version after version, until it is
// killed: the victim of the interrupted-write test. Prints nothing; the
// test reads what it left behind.
//
//   orvix_state_rewriter <device.id|identity.key|peers.known|orvix.conf> <folder> <first version>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/reliability/state_rewrites.h"

int main(int argc, char** argv) {
    orvix::test::StateFile file;
    if (argc != 4 || !orvix::test::stateFileFromName(argv[1], file)) {
        std::cerr << "usage: orvix_state_rewriter <device.id|identity.key|peers.known|orvix.conf> <folder> <first>\n";
        return 2;
    }
    orvix::test::useRewriteMachineSources();
    const std::string dir = argv[2];
    for (std::uint64_t n = std::strtoull(argv[3], nullptr, 10);; ++n) {
        if (!orvix::test::writeStateVersion(file, dir, n)) {
            std::cerr << "rewriter: writing version " << n << " failed\n";
            return 1;
        }
    }
}
