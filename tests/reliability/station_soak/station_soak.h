// The station soak: a whole station session in one process for a set
// time, its real parts (the link, the video widget with recording, the
// joystick and the RC client, pings, the MAVLink parser and HUD, the SSH
// tunnel) against the test coordinator and a test board that it reaches
// only through the impairment proxy. It counts what went and what came
// back, and samples the resident memory after the warm-up.
#pragma once

#include <QStringList>

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/reliability/soak/impairment_proxy.h"

namespace orvix::test {

struct StationSoakSettings {
    double minutes = 30;
    // 2 % lost, 2 % duplicated, 3 % held back behind the next, 5 % delayed
    // by up to 2 ms, both ways.
    Impairment impairment{20, 20, 30, 50, std::chrono::microseconds(2000), 17};
    int sshEverySeconds = 60;
    int sshMebibytes = 1;
    int recordEverySeconds = 300;
    int recordSeconds = 20;
    // Memory is compared from the end of the warm-up (half the run at most)
    // to the end.
    int warmupSeconds = 300;
    long rssGrowthBoundKiB = 16 * 1024;
    // Progress lines: every minute, or more often for short runs.
    int progressEverySeconds = 60;
    // Where to save a picture of the video and HUD at the end; "" none.
    std::string screenshotPath;
};

struct StationSoakFigures {
    double seconds = 0;
    // RC: handed to the socket at the station, judged and dropped by the
    // proxy on the way to the board, sent on by it (each once; pushed out of
    // the board's replay window by its reordering among them; its second
    // copies apart), and counted at the board.
    std::uint64_t rcSent = 0, rcAtProxy = 0, rcDroppedByProxy = 0, rcReorderedByProxy = 0, rcForwardedByProxy = 0,
                  rcPushedOutByProxy = 0, rcCopiesByProxy = 0, rcReceived = 0, rcMalformed = 0;
    std::size_t rcSealedLength = 0;
    // The same for all the station's datagrams toward the board.
    std::uint64_t pushedOutByProxy = 0, copiesByProxy = 0;
    // The sessions the board keyed with the station: a second one restarts
    // the Seq that the proxy's count follows.
    std::uint64_t boardSessions = 0;
    // Datagrams of any kind the kernel dropped at the board's full socket
    // (-1 unknown), those the board could not open, and those of them its
    // replay window refused.
    long long boardSocketDrops = -1;
    std::uint64_t boardDecryptFailures = 0, boardReplaysRefused = 0;
    ProxyCounts proxy;
    std::uint64_t videoPacketsSent = 0, videoFramesSent = 0, framesShown = 0;
    int fpsMinAfterWarmup = -1;
    std::uint64_t pingsSent = 0, pingsAtBoard = 0, pingsAnswered = 0;
    double pingP50Ms = 0, pingP99Ms = 0, pingMaxMs = 0;
    std::uint64_t mavlinkFramesSent = 0, telemetryFrames = 0, hudUpdates = 0;
    QString hudGpsText, hudBatteryText;
    int sshTransfers = 0, sshMatched = 0;
    std::string sshSkipped;
    QStringList sshFailures;
    int recordings = 0, recordingsReadable = 0;
    std::uint64_t recordedFrames = 0;
    QStringList recordingFailures;
    long rssWarmKiB = 0, rssEndKiB = 0, rssMaxKiB = 0;
    // The same after the allocator gave its free pages back: what is still
    // in use, without what malloc keeps for the decoder and encoder threads.
    long trimmedWarmKiB = 0, trimmedEndKiB = 0;
    bool viaProxy = false;  // the board heard the station at the proxy's front
};

// Runs the session. False with a reason when the set-up failed; the
// figures then hold what was reached. A QApplication and gst_init must
// exist.
bool runStationSoak(const StationSoakSettings& settings, StationSoakFigures& figures, std::string& error);

}  // namespace orvix::test
