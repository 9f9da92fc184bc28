// The station soak as a program: runs a station session for the time given
// on the command line (offscreen), prints a progress line every minute and
// the figures at the end, and exits non-zero on any failure: an RC packet
// lost beyond what the proxy dropped or pushed out of the board's replay
// window by its reordering, an SSH checksum wrong, a recording
// unreadable, memory grown past its bound, or a part that never worked.
//
//   tarvex_station_soak [--minutes M] [--ssh-every S] [--ssh-mib N] [--record-every S]
//                       [--record-seconds S] [--warmup S] [--rss-bound-kib N] [--progress-every S]
//                       [--loss|--duplicate|--reorder|--delay PERMILLE] [--screenshot FILE.png]
#include <gst/gst.h>

#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/reliability/soak/process_figures.h"
#include "tests/reliability/station_soak/station_soak.h"

namespace {

using orvix::test::kSanitized;

bool parse(int argc, char** argv, orvix::test::StationSoakSettings& s) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string text = argv[i + 1];
        char* end = nullptr;
        if (flag == "--screenshot") {
            s.screenshotPath = text;
            continue;
        }
        if (flag == "--minutes") {
            const double m = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || !(m > 0) || m > 24 * 60) return false;
            s.minutes = m;
            continue;
        }
        const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || v > 1000000) return false;
        const int n = static_cast<int>(v);
        if (flag == "--ssh-every" && n > 0) s.sshEverySeconds = n;
        else if (flag == "--ssh-mib" && n > 0 && n <= 1024) s.sshMebibytes = n;
        else if (flag == "--record-every" && n > 0) s.recordEverySeconds = n;
        else if (flag == "--record-seconds" && n > 0) s.recordSeconds = n;
        else if (flag == "--warmup") s.warmupSeconds = n;
        else if (flag == "--rss-bound-kib") s.rssGrowthBoundKiB = n;
        else if (flag == "--progress-every" && n > 0) s.progressEverySeconds = n;
        else if (flag == "--loss" && n <= 1000) s.impairment.lossPermille = static_cast<unsigned>(n);
        else if (flag == "--duplicate" && n <= 1000) s.impairment.duplicatePermille = static_cast<unsigned>(n);
        else if (flag == "--reorder" && n <= 1000) s.impairment.reorderPermille = static_cast<unsigned>(n);
        else if (flag == "--delay" && n <= 1000) s.impairment.delayPermille = static_cast<unsigned>(n);
        else return false;
    }
    return argc % 2 == 1;
}

unsigned long long u(std::uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

int main(int argc, char** argv) {
    orvix::test::StationSoakSettings s;
    if (!parse(argc, argv, s)) {
        std::cerr << "usage: tarvex_station_soak [--minutes M] [--ssh-every S] [--ssh-mib N] [--record-every S]\n"
                     "                           [--record-seconds S] [--warmup S] [--rss-bound-kib N]"
                     " [--progress-every S]\n"
                     "                           [--loss|--duplicate|--reorder|--delay PERMILLE]"
                     " [--screenshot FILE.png]\n";
        return 2;
    }
    // A session without a screen: the widgets are drawn offscreen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    gst_init(nullptr, nullptr);

    orvix::test::StationSoakFigures f;
    std::string error;
    const bool ran = orvix::test::runStationSoak(s, f, error);

    const auto& i = s.impairment;
    const auto& p = f.proxy;
    const long long rcLostBeyond =
        static_cast<long long>(f.rcSent) - static_cast<long long>(f.rcDroppedByProxy) - static_cast<long long>(f.rcReceived);
    // The datagrams the proxy sent on reach the board in that order, so the
    // ones it pushed out of the board's replay window are known exactly;
    // every other RC loss past its drops is a real one (or, at most one
    // each, a datagram the kernel dropped at the board's full socket).
    const long long rcBeforeProxy = static_cast<long long>(f.rcSent) - static_cast<long long>(f.rcAtProxy);
    const long long rcUnexplained = rcLostBeyond - static_cast<long long>(f.rcPushedOutByProxy);
    const long rssGrowth = f.trimmedEndKiB - f.trimmedWarmKiB;
    std::printf("station soak: %.1f min of session (%.1f s in all), impairment %u/1000 lost, %u duplicated, "
                "%u reordered, %u delayed up to %lld us\n",
                s.minutes, f.seconds, i.lossPermille, i.duplicatePermille, i.reorderPermille, i.delayPermille,
                static_cast<long long>(i.maxDelay.count()));
    std::printf("station soak: proxy: %llu received, %llu forwarded, %llu lost, %llu duplicated, %llu reordered, "
                "%llu delayed; board heard the station through it: %s\n",
                u(p.received), u(p.forwarded), u(p.lost), u(p.duplicated), u(p.reordered), u(p.delayed),
                f.viaProxy ? "yes" : "no");
    std::printf("station soak: RC at 50 Hz: %llu sent, %llu seen by the proxy (sealed length %zu), %llu dropped by it, "
                "%llu sent on (%llu of them held back or delayed, %llu of them pushed out of the board's replay "
                "window by that) and %llu second copies\n",
                u(f.rcSent), u(f.rcAtProxy), f.rcSealedLength, u(f.rcDroppedByProxy), u(f.rcForwardedByProxy),
                u(f.rcReorderedByProxy), u(f.rcPushedOutByProxy), u(f.rcCopiesByProxy));
    std::printf("station soak: RC at the board: %llu received, %llu malformed; %lld lost beyond the drops = %lld "
                "pushed out by the proxy + %lld not accounted for (%lld that never reached the proxy)\n",
                u(f.rcReceived), u(f.rcMalformed), rcLostBeyond, static_cast<long long>(f.rcPushedOutByProxy),
                rcUnexplained, rcBeforeProxy);
    std::printf("station soak: board: %lld datagrams dropped by the kernel at its full socket, %llu not opened, "
                "%llu of them refused by its replay window (of all the station's datagrams the proxy pushed %llu out "
                "of that window and sent %llu second copies); sessions keyed with the station: %llu\n",
                f.boardSocketDrops, u(f.boardDecryptFailures), u(f.boardReplaysRefused), u(f.pushedOutByProxy),
                u(f.copiesByProxy), u(f.boardSessions));
    std::printf("station soak: video 1280x720: %llu frames in %llu RTP packets sent, about %llu frames shown "
                "(%.0f%%), slowest second after the warm-up %d fps\n",
                u(f.videoFramesSent), u(f.videoPacketsSent), u(f.framesShown),
                f.videoFramesSent ? 100.0 * f.framesShown / f.videoFramesSent : 0.0, f.fpsMinAfterWarmup);
    std::printf("station soak: pings: %llu sent, %llu answered by the board, %llu answers back, round trip p50 %.0f ms, "
                "p99 %.0f ms, max %.0f ms\n",
                u(f.pingsSent), u(f.pingsAtBoard), u(f.pingsAnswered), f.pingP50Ms, f.pingP99Ms, f.pingMaxMs);
    std::printf("station soak: telemetry: %llu MAVLink frames sent, %llu received, %llu HUD updates (shows \"%s\", "
                "\"%s\")\n",
                u(f.mavlinkFramesSent), u(f.telemetryFrames), u(f.hudUpdates), f.hudGpsText.toUtf8().constData(),
                f.hudBatteryText.toUtf8().constData());
    if (f.sshSkipped.empty())
        std::printf("station soak: SSH through the tunnel: %d transfers of %d MiB, %d checksums right\n", f.sshTransfers,
                    s.sshMebibytes, f.sshMatched);
    else
        std::printf("station soak: SSH through the tunnel: skipped (%s)\n", f.sshSkipped.c_str());
    for (const QString& line : f.sshFailures) std::printf("station soak:   %s\n", line.toUtf8().constData());
    std::printf("station soak: recordings: %d made, %d readable to the end (%llu frames decoded)\n", f.recordings,
                f.recordingsReadable, u(f.recordedFrames));
    for (const QString& line : f.recordingFailures) std::printf("station soak:   %s\n", line.toUtf8().constData());
    std::printf("station soak: RSS %ld KiB after the warm-up, %ld KiB at the end, highest %ld KiB; with malloc's free "
                "pages returned %ld KiB and %ld KiB (growth %ld KiB, bound %ld KiB%s)\n",
                f.rssWarmKiB, f.rssEndKiB, f.rssMaxKiB, f.trimmedWarmKiB, f.trimmedEndKiB, rssGrowth,
                s.rssGrowthBoundKiB, kSanitized ? ", not checked under a sanitizer" : "");

    bool ok = ran;
    auto check = [&](bool good, const char* what) {
        if (!good) {
            std::printf("station soak: FAILED: %s\n", what);
            ok = false;
        }
    };
    if (!ran) std::printf("station soak: FAILED: %s\n", error.c_str());
    if (ran) {
        const double seconds = s.minutes * 60;
        check(f.viaProxy && p.forwarded > 0, "the board was not reached through the impairment proxy");
        check(f.rcReceived > 0, "no RC packet reached the board");
        // A packet the proxy held back or delayed may come after a window's
        // width of newer ones while an SSH burst goes, and the board's replay
        // window then refuses it; the proxy's count of those is exact. Drops
        // at the board's own full socket are the loaded host's, and may have
        // taken RC packets (and moved the window less than the count
        // assumes): with any of them the count bounds the losses instead.
        check(f.rcAtProxy == f.rcDroppedByProxy + f.rcForwardedByProxy,
              "the proxy still held RC packets at the end, or its count of them is wrong");
        check(f.boardSessions == 1, "the board did not key exactly one session with the station: the count of the "
                                    "packets pushed out of its window follows one series of Seq");
        if (f.boardSocketDrops == 0) {
            // The count itself, over every datagram of the station: what the
            // board's window refused is what the proxy's order made it refuse.
            check(f.boardReplaysRefused == f.pushedOutByProxy + f.copiesByProxy,
                  "the board's replay window refused other datagrams than the proxy pushed out or repeated");
            check(rcUnexplained == 0, "RC packets were lost beyond the proxy's drops and the ones its reordering "
                                      "pushed out of the board's replay window");
        } else {
            check(rcUnexplained <= std::max(0LL, f.boardSocketDrops),
                  "RC packets were lost beyond the proxy's drops, the ones its reordering pushed out of the board's "
                  "replay window and the board's full socket");
        }
        check(f.rcReceived + f.rcDroppedByProxy <= f.rcSent, "the board took more RC packets than were sent");
        check(f.rcMalformed == 0, "an RC packet arrived with channels out of range");
        check(f.framesShown > 0, "no video frame was shown");
        check(f.pingsAnswered > 0, "no ping was answered");
        check(f.hudUpdates > 0 && f.hudGpsText != QStringLiteral("—"), "the HUD never showed telemetry");
        check(f.sshFailures.isEmpty() && f.sshMatched == f.sshTransfers, "an SSH transfer failed or its checksum is wrong");
        check(!f.sshSkipped.empty() || seconds < 35 || f.sshTransfers > 0, "no SSH transfer ran");
        check(f.recordingFailures.isEmpty() && f.recordingsReadable == f.recordings, "a recording is not readable");
        check(seconds < 10 + s.recordSeconds + 5 || f.recordings > 0, "no recording was made");
        check(kSanitized || rssGrowth <= s.rssGrowthBoundKiB, "resident memory grew past its bound");
    }
    std::printf("station soak: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
