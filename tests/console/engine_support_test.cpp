// The console's pieces around the engine: hosted LANs of a route list, the
// level of engine log lines, and the state directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "console/config.h"
#include "console/engine.h"
#include "console/engine_log.h"
#include "tests/console/temp_dir.h"

namespace orvix::console::testing {
namespace {

TEST(ConsoleClientParts, HostedLansAreTheRoutesThroughTheFirstOverlayAddress) {
    const std::uint32_t me = (10u << 24) | (77u << 16) | 2u;
    const std::vector<ManagedRoute> routes = {{"192.168.10.0/24", me},
                                              {"192.168.20.0/24", me + 1},
                                              {"172.16.5.9/16", me},
                                              {"10.200.0.7/32", me},
                                              {"-j DROP", me}};
    const std::vector<LAN> lans = hostedLans(routes, me);
    // Each LAN is probed inside itself: this host's own overlay address
    // would find only the default route's interface.
    ASSERT_EQ(lans.size(), 4u);
    EXPECT_EQ(lans[0].Dest, "192.168.10.0/24");
    EXPECT_EQ(lans[0].Probe, "192.168.10.1");
    EXPECT_EQ(lans[1].Dest, "172.16.0.0/16");
    EXPECT_EQ(lans[1].Probe, "172.16.0.1");
    // A /32 has no second address to step to, so the destination itself is the probe.
    EXPECT_EQ(lans[2].Dest, "10.200.0.7/32");
    EXPECT_EQ(lans[2].Probe, "10.200.0.7");
    // Left for the gateway to refuse.
    EXPECT_EQ(lans[3].Dest, "-j DROP");
    // No route in the list goes through address 0, so the same list yields nothing for it.
    EXPECT_TRUE(hostedLans(routes, 0).empty());
}

struct LineCase {
    const char* line;
    bool warning;
};

// Several sources write both normal and fault lines, so the source's name alone can't decide:
// "coordinator pin:" and "peers.known:" appear here with either result, settled by the words that
// follow. A line that counts suppressed repeats is classed like the line it stands for. A new
// engine message that reports a fault needs its beginning known to isEngineWarning and a case
// here.
TEST(ConsoleClientParts, EngineFaultLinesAreKnownByHowTheyBegin) {
    const std::vector<LineCase> cases = {
        {"registering with coordinator 127.0.0.1:3457 as 02:00:00:00:00:01", false},
        {"identity: valid=yes", false},
        {"stopped", false},
        {"coordinator pin: закреплён 0a0b для 127.0.0.1:3457", false},
        {"peers.known: закреплён ключ 02:00:00:00:00:02", false},
        {"peer stale, re-punching: 02:00:00:00:00:02", false},
        {"registered: cidr=10.77.0.0/16 mtu=1280 peers=0 label=", false},
        {"error: cannot resolve coordinator 10.0.0.1:3457", true},
        {"register failed: no RegisterOk from coordinator", true},
        {"coordinator rejected registration: protocol error", true},
        {"coordinator rejected session (status 2)", true},
        {"coordinator pin: mismatch addr=127.0.0.1:3457 got=aa want=bb", true},
        {"coordinator pin: ответ без ключей сервера, хотя ключ закреплён для 127.0.0.1:3457", true},
        {"peers.known: не расшифровывается (битый файл или чужая личность) — будет создан заново", true},
        {"peer identity key changed — punch отклонён: 02:00:00:00:00:02", true},
        {"punch tag mismatch — punch отклонён: 02:00:00:00:00:02", true},
        {"relay: decrypt failed, packet dropped", true},
        {"no answer from coordinator, re-registering", true},
        {"register-ok: replayed answer dropped", true},
        {"register-ok: not registering, dropped", true},
        {"register-ok: hmac mismatch: 1995 more such lines suppressed", true},
        {"password root: the coordinator session is protected by the network key alone", true},
        {"punch: old PunchInit refused, session kept: 02:00:00:00:00:02", true},
        {"peer table full, punch from 02:00:00:00:00:02 dropped", true},
        {"peers.known: закреплён ключ: 40 more such lines suppressed", false},
        // Only the beginning counts: a word inside a normal line is no fault.
        {"managed route installed: 10.1.0.0/16 via 10.77.0.1 (error-free)", false},
    };
    // The line is streamed into the failure message, since the two booleans alone would not tell
    // which case broke.
    for (const LineCase& c : cases) EXPECT_EQ(isEngineWarning(c.line), c.warning) << c.line;
}

TEST(ConsoleClientParts, StateDirectoryIsSharedOrBesideTheProgram) {
    TempDir dir;
    // Neither "shared" nor "prog" is made by the test beforehand, so the call has to create
    // missing parents as well as the last folder.
    EXPECT_EQ(consoleStateDir(dir.file("shared/Tarvex"), dir.file("prog")), dir.file("shared/Tarvex"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("shared/Tarvex")));
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("shared/Tarvex").c_str(), &st), 0);
    // The mask drops the file type bits that stat puts in st_mode; what remains must be access for
    // the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // An empty shared path selects the fallback, a Tarvex folder under the program's directory,
    // which is created in the same way.
    EXPECT_EQ(consoleStateDir("", dir.file("prog")), dir.file("prog/Tarvex"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("prog/Tarvex")));
}

TEST(ConsoleClientParts, ConfigurationHoldsOneNetworkAndTheConsolesAdapterName) {
    const Config cfg = consoleConfig("0123456789abcdef01", "/state");
    ASSERT_EQ(cfg.Networks.size(), 1u);
    EXPECT_EQ(cfg.Networks[0].Key, "0123456789abcdef01");
    EXPECT_EQ(cfg.Active, 0);
    EXPECT_EQ(cfg.Interface, "orvix0");
    EXPECT_EQ(cfg.StateDir, "/state");
    // The server is left empty: consoleConfig gets only a key and a state directory, so it has no
    // address to fill in.
    EXPECT_TRUE(cfg.Server.empty());
}

}  // namespace
}  // namespace orvix::console::testing
