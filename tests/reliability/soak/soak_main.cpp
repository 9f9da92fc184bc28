// The soak as a program: runs it with the sizes given on the command line,
// prints the figures, and exits non-zero when anything was delivered twice
// or corrupted, memory grew past its bound, or an SSH transfer did not
// match its checksum.
//
//   orvix_soak [--datagrams N] [--rate PER_SECOND] [--ssh-transfers N] [--ssh-bytes N]
//              [--loss PERMILLE] [--duplicate PERMILLE] [--reorder PERMILLE] [--delay PERMILLE]
//              [--rss-bound-kib N] [--orvssh PATH]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/reliability/soak/process_figures.h"
#include "tests/reliability/soak/soak.h"

namespace {

using orvix::test::kSanitized;

// Settings that are not named on the command line keep the values s came in with, and a repeated
// flag takes its last value. On false, s may already hold the pairs read before the bad one, so
// the caller must not use it.
bool parse(int argc, char** argv, orvix::test::SoakSettings& s) {
    // The bound i + 1 < argc stops before a flag that has no value. With "--rate 5 --loss", argc
    // is 4: i = 1 reads the rate, i = 3 ends the loop, and the parity test at the end refuses the
    // line.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string text = argv[i + 1];
        // The path is taken before the number is parsed, since every other flag needs a decimal
        // value.
        if (flag == "--orvssh") {
            s.orvssh = text;
            continue;
        }
        char* end = nullptr;
        const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
        // When strtoull finds no digits it leaves end at the start of the text, so "abc" fails on
        // its 'a'. Empty text would leave end on the terminator and pass as 0, which is why it is
        // tested apart.
        if (text.empty() || *end != '\0') return false;
        // A range test is part of its branch condition, so a value out of range falls through to
        // the last else and is refused like an unknown flag: "--loss 1001" and "--rate 0" both end
        // there.
        if (flag == "--datagrams") s.datagrams = v;
        else if (flag == "--rate" && v > 0) s.rate = v;
        else if (flag == "--ssh-transfers") s.sshTransfers = static_cast<int>(v);
        else if (flag == "--ssh-bytes") s.sshBytes = v;
        else if (flag == "--loss" && v <= 1000) s.impairment.lossPermille = static_cast<unsigned>(v);
        else if (flag == "--duplicate" && v <= 1000) s.impairment.duplicatePermille = static_cast<unsigned>(v);
        else if (flag == "--reorder" && v <= 1000) s.impairment.reorderPermille = static_cast<unsigned>(v);
        else if (flag == "--delay" && v <= 1000) s.impairment.delayPermille = static_cast<unsigned>(v);
        else if (flag == "--rss-bound-kib") s.rssGrowthBoundKiB = v;
        else return false;
    }
    // The program name plus whole pairs gives an odd argc; an even one means a flag was left
    // without its value.
    return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
    orvix::test::SoakSettings s;
#ifdef ORVSSH_BINARY
    // The path from the build is only a default: it is set before parse so that --orvssh can
    // replace it.
    s.orvssh = ORVSSH_BINARY;
#endif
    // Bad usage exits with 2, which keeps it apart from the 1 of a soak that ran and failed.
    if (!parse(argc, argv, s)) {
        std::cerr << "usage: orvix_soak [--datagrams N] [--rate PER_SECOND] [--ssh-transfers N] [--ssh-bytes N]\n"
                     "                  [--loss|--duplicate|--reorder|--delay PERMILLE] [--rss-bound-kib N]"
                     " [--orvssh PATH]\n";
        return 2;
    }
    orvix::test::SoakFigures f;
    std::string error;
    // The figures are printed even when the run fails, with whatever f holds by then; the verdict
    // comes after them.
    const bool ran = orvix::test::runSoak(s, f, error);
    const auto& p = f.proxy;
    // A datagram counts as delivered when its echo is back, so these are lost round trips: 1000
    // sent and 950 delivered give 50. The subtraction is unsigned and relies on delivered never
    // exceeding sent.
    const std::uint64_t lostProxy = f.sentProxy - f.deliveredProxy;
    const std::uint64_t lostRelay = f.sentRelay - f.deliveredRelay;
    std::printf("soak: %llu datagrams offered at %llu/s (%llu through the impairment proxy, %llu through the relay)\n",
                (unsigned long long)(f.sentProxy + f.sentRelay), (unsigned long long)s.rate,
                (unsigned long long)f.sentProxy, (unsigned long long)f.sentRelay);
    std::printf("soak: impairment %u/1000 lost, %u duplicated, %u reordered, %u delayed up to %lld us\n",
                s.impairment.lossPermille, s.impairment.duplicatePermille, s.impairment.reorderPermille,
                s.impairment.delayPermille, (long long)s.impairment.maxDelay.count());
    std::printf("soak: proxy: %llu received, %llu forwarded, %llu lost, %llu duplicated, %llu reordered, %llu delayed\n",
                (unsigned long long)p.received, (unsigned long long)p.forwarded, (unsigned long long)p.lost,
                (unsigned long long)p.duplicated, (unsigned long long)p.reordered, (unsigned long long)p.delayed);
    std::printf("soak: echoed back: %llu through the proxy (path %s), %llu through the relay (%llu relayed packets)\n",
                (unsigned long long)f.deliveredProxy, f.proxyPath.empty() ? "?" : f.proxyPath.c_str(),
                (unsigned long long)f.deliveredRelay, (unsigned long long)f.relayed);
    // Each echoed datagram made the trip out and the trip back, hence the factor of two.
    std::printf("soak: carried %llu datagrams and %llu payload bytes (both directions)\n",
                (unsigned long long)(2 * (f.deliveredProxy + f.deliveredRelay)), (unsigned long long)f.bytesCarried);
    // The test on sentProxy avoids dividing by zero when nothing was sent, and 100.0 makes the
    // division floating point: 50 of 1000 prints 5.00%.
    std::printf("soak: lost under impairment: %llu of %llu round trips (%.2f%%); lost through the relay: %llu\n",
                (unsigned long long)lostProxy, (unsigned long long)f.sentProxy,
                f.sentProxy ? 100.0 * lostProxy / f.sentProxy : 0.0, (unsigned long long)lostRelay);
    std::printf("soak: duplicates delivered: %llu at the station, %llu at the boards; corrupted: %llu\n",
                (unsigned long long)f.duplicates, (unsigned long long)f.boardDuplicates, (unsigned long long)f.corrupted);
    std::printf("soak: RSS %ld KiB at the start of the steady phase, %ld KiB at its end (growth %ld KiB, bound %llu%s)\n",
                f.rssStartKiB, f.rssEndKiB, f.rssEndKiB - f.rssStartKiB, (unsigned long long)s.rssGrowthBoundKiB,
                kSanitized ? ", not checked under a sanitizer" : "");
    if (f.sshSkipped.empty())
        std::printf("soak: SSH through orvssh: %d transfers of %llu bytes, %d checksums matched\n", f.sshTransfers,
                    (unsigned long long)s.sshBytes, f.sshMatches);
    else
        std::printf("soak: SSH through orvssh: %d transfers, %d matched (%s)\n", f.sshTransfers, f.sshMatches,
                    f.sshSkipped.c_str());
    std::printf("soak: %.1f s\n", f.seconds);

    // The verdict starts from ran and check can only lower it, so one run reports each failed
    // condition and not just the first.
    bool ok = ran;
    auto check = [&](bool good, const std::string& what) {
        if (!good) {
            std::printf("soak: FAILED: %s\n", what.c_str());
            ok = false;
        }
    };
    if (!ran) std::printf("soak: FAILED: %s\n", error.c_str());
    // The figures are judged only after a complete run; otherwise the error above is the one
    // failure reported.
    if (ran) {
        check(f.duplicates == 0 && f.boardDuplicates == 0, "a datagram was delivered twice");
        check(f.corrupted == 0, "a datagram arrived changed");
        // Growth is signed because memory can shrink. The bound is cast to long so that a growth
        // of -10 KiB is not converted to a huge unsigned number and taken for a breach.
        check(kSanitized || f.rssEndKiB - f.rssStartKiB <= static_cast<long>(s.rssGrowthBoundKiB),
              "memory grew past its bound");
        // A run that delivered nothing would show no duplicates and no corruption either, so this
        // check and the next one demand traffic on both routes before the run can pass.
        check(f.deliveredProxy > 0 && p.forwarded > 0 && f.proxyPath == "p2p",
              "nothing went through the impairment proxy");
        check(f.deliveredRelay > 0 && f.relayed > 0, "nothing went through the relay");
        // sshSkipped holds either a reason for not running or a failure text. With a plain skip
        // and 0 transfers, 0 == 0 passes; a text that begins with "transfer failed" does not.
        // rfind from position 0 is a prefix test.
        check(f.sshMatches == f.sshTransfers && (f.sshSkipped.empty() || f.sshSkipped.rfind("transfer failed", 0) != 0),
              "an SSH transfer did not match its checksum");
    }
    std::printf("soak: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
