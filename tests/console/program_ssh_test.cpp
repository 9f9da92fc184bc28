// The real orvssh binary end to end: a real OpenSSH client connects to
// orvssh on loopback, orvssh carries the connection over the overlay to the
// test board, and the board joins the channel to a real sshd, all admitted
// by the test coordinator. Transfers each way with their SHA-256 checked
// (also with frames lost and reordered at the board), the board list, the
// menu, -mac, a board that never answers an Open, an interrupt with open
// sessions, the status document and the PID file. Needs root and OpenSSH.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "console/device_label.h"
#include "console/machine_id.h"
#include "overlay/protocol/ids.h"
#include "station/board/ssh_admission.h"
#include "station/board/ssh_frames.h"
#include "tests/console/channel_test_support.h"
#include "tests/console/child_process.h"
#include "tests/console/nobody_connections.h"
#include "tests/console/sshd_server.h"
#include "tests/peers/board/test_board.h"
#include "tests/peers/coordinator/test_coordinator.h"

namespace orvix::console::testing {
namespace {

constexpr int kTransferMegabytes = 20;
// A lost frame is resent by the sender's 300 ms pass, so a lossy link moves
// a few hundred kB/s; a smaller transfer shows the same recovery.
constexpr int kLossyMegabytes = 4;

class OrvsshEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string skip = sshSkipReason();
        if (!skip.empty()) ORVIX_SKIP_OR_FAIL(skip);
        std::string error;
        ASSERT_TRUE(sshd.start(error)) << error;
        ASSERT_TRUE(coordinator.start(error)) << error;
        orvix::test::BoardSettings settings;
        settings.networkKey = coordinator.networkKey();
        settings.serial = "e2e-board-serial";
        settings.name = "e2e-board";
        settings.sshTarget = "127.0.0.1:" + std::to_string(sshd.port());
        board = std::make_unique<orvix::test::TestBoard>(settings);
        ASSERT_TRUE(board->start(error)) << error;
        ASSERT_TRUE(board->waitFor([&] { return board->registered(); }, std::chrono::seconds(20)));
        port = freePort();
    }
    void TearDown() override {
        if (board) board->stop();
    }

    std::vector<std::string> args(std::initializer_list<std::string> more) const {
        std::vector<std::string> a = {"-key", coordinator.networkKey(), "-port", std::to_string(port)};
        a.insert(a.end(), more);
        return a;
    }
    std::string boardMac() const { return formatMac(board->deviceId()); }
    bool chosen(const Child& child) const {
        return waitUntil([&] { return child.errHas("борт выбран: e2e-board (" + boardMac() + ") онлайн"); });
    }
    // One command through orvssh; its exit status, standard output in `out`.
    int sshThrough(const std::string& command, const std::string& out, const std::string& in = "") {
        return runWithFiles(sshd.ssh(port, command), in, out, dir.file("ssh.err"));
    }
    void echoOkThrough() {
        ASSERT_EQ(sshThrough("echo ok", dir.file("echo.out")), 0) << readAll(dir.file("ssh.err"));
        EXPECT_EQ(readAll(dir.file("echo.out")), "ok\n");
    }
    void transferBothWays(int megabytes) {
        writeRandomFile(dir.file("data"), megabytes, 7);
        const std::string want = sha256File(dir.file("data"));
        ASSERT_EQ(sshThrough("cat > " + dir.file("uploaded"), dir.file("up.out"), dir.file("data")), 0)
            << readAll(dir.file("ssh.err"));
        EXPECT_EQ(sha256File(dir.file("uploaded")), want);
        ASSERT_EQ(sshThrough("cat " + dir.file("data"), dir.file("downloaded")), 0) << readAll(dir.file("ssh.err"));
        EXPECT_EQ(sha256File(dir.file("downloaded")), want);
    }
    void addDecoyBoard() {
        DeviceInfo d;
        d.MAC = 0x02dd00000001ULL;
        d.Name = "decoy";
        d.Platform = "rpi";
        d.Serial = "D-1";
        d.Online = 1;
        coordinator.addDevice(d);
    }

    TempDir dir;
    SshServer sshd{dir};
    orvix::test::TestCoordinator coordinator;
    std::unique_ptr<orvix::test::TestBoard> board;
    std::uint16_t port = 0;
};

TEST_F(OrvsshEndToEnd, TransfersEachWayKeepTheirHash) {
    Child child(dir, args({}));
    ASSERT_TRUE(chosen(child)) << child.err();
    transferBothWays(kTransferMegabytes);
    child.interrupt();
    EXPECT_EQ(child.wait(), 0) << child.err();
}

TEST_F(OrvsshEndToEnd, TransfersSurviveLostAndReorderedFrames) {
    board->setSshLoss(orvix::test::SshLoss{1, 1, 17});
    Child child(dir, args({}));
    ASSERT_TRUE(chosen(child)) << child.err();
    transferBothWays(kLossyMegabytes);
    EXPECT_GT(board->counts().sshFramesDropped, 0u);
    child.interrupt();
    EXPECT_EQ(child.wait(), 0) << child.err();
}

TEST_F(OrvsshEndToEnd, ListShowsTheRegisteredBoardAndExits) {
    Child child(dir, args({"-list"}));
    ASSERT_EQ(child.wait(), 0) << child.err();
    EXPECT_EQ(child.out(), "Борты в сети (1):\n  1) e2e-board            " + boardMac() +
                               "  serial=e2e-board-serial  онлайн\n");
}

TEST_F(OrvsshEndToEnd, MenuAnswerOnStandardInputChoosesTheBoard) {
    addDecoyBoard();
    std::ofstream(dir.file("answers")) << "E2E-Board\n";
    Child child(dir, args({}), {}, dir.file("answers"));
    ASSERT_TRUE(chosen(child)) << child.err() << child.out();
    EXPECT_NE(child.out().find("Выберите борт (номер, MAC или имя): "), std::string::npos);
    echoOkThrough();
    child.interrupt();
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(OrvsshEndToEnd, MacChoosesAmongSeveralBoards) {
    addDecoyBoard();
    Child child(dir, args({"-mac", boardMac()}));
    ASSERT_TRUE(chosen(child)) << child.err();
    EXPECT_EQ(child.out(), "");
    echoOkThrough();
    child.interrupt();
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(OrvsshEndToEnd, BoardThatIgnoresTheOpenIsGivenUp) {
    board->setIgnoreSshOpen(true);
    Child child(dir, args({}));
    ASSERT_TRUE(chosen(child)) << child.err();
    EXPECT_NE(sshThrough("echo ok", dir.file("echo.out")), 0);
    EXPECT_TRUE(waitUntil([&] { return child.errHas("канал 1 закрыт (борт молчит)"); })) << child.err();
    EXPECT_EQ(readAll(dir.file("echo.out")), "");
    EXPECT_EQ(board->counts().sshChannelsOpened, 0u);
    child.interrupt();
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(OrvsshEndToEnd, InterruptResetsEveryOpenSession) {
    Child child(dir, args({}));
    ASSERT_TRUE(chosen(child)) << child.err();
    std::vector<pid_t> sessions;
    for (int i = 0; i < 2; ++i) {
        const std::string out = dir.file("session" + std::to_string(i));
        sessions.push_back(spawnWithFiles(sshd.ssh(port, "echo started; sleep 120"), "", out, ""));
        ASSERT_TRUE(waitUntil([&] { return readAll(out) == "started\n"; })) << child.err();
    }
    ASSERT_EQ(board->sshChannels(), 2u);

    child.interrupt();
    EXPECT_EQ(child.wait(), 0) << child.err();
    EXPECT_TRUE(child.errHas("остановка — каналы закрываем"));
    // The shutdown resets the channels without a line for each.
    EXPECT_FALSE(child.errHas("канал 1 закрыт"));
    EXPECT_TRUE(board->waitFor([&] { return board->sshChannels() == 0; }, std::chrono::seconds(10)));
    EXPECT_GE(board->counts().sshChannelsClosed, 2u);
    for (pid_t pid : sessions) EXPECT_NE(waitExit(pid), 0);  // the connection was cut, not ended by the command
}

TEST_F(OrvsshEndToEnd, StatusDocumentAndPidFileWhileServing) {
    Child child(dir, args({}), {"ORVSSH_VERBOSE=1"});
    ASSERT_TRUE(chosen(child)) << child.err();
    echoOkThrough();
    const std::string pidFile = dir.file("xdg/Tarvex/orvix.pid");
    EXPECT_EQ(readAll(pidFile), std::to_string(child.pid()) + "\n");

    std::smatch m;
    const std::string err = child.err();
    ASSERT_TRUE(std::regex_search(err, m, std::regex("status endpoint listening addr=127\\.0\\.0\\.1:([0-9]+)")))
        << err;
    httplib::Client http("127.0.0.1", std::stoi(m[1].str()));
    auto res = http.Get("/status");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    const auto doc = nlohmann::ordered_json::parse(res->body);
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"connected", "server", "network_id", "mac", "device_id", "ips", "cidr",
                                              "dns", "mtu", "public_endpoint", "last_server_contact", "bytes_in",
                                              "bytes_out", "packets_in", "packets_out", "relay_enabled", "label",
                                              "version", "started_at", "peers"}));
    EXPECT_EQ(doc["connected"], true);
    EXPECT_EQ(doc["server"], coordinator.address() + ":3457");
    EXPECT_EQ(doc["network_id"], coordinator.networkId());
    EXPECT_EQ(doc["mac"], doc["device_id"]);
    EXPECT_EQ(doc["cidr"], "10.77.0.0/16");
    EXPECT_EQ(doc["label"], DeviceLabel(hostName()));
    EXPECT_EQ(doc["version"], "1.0.0");
    ASSERT_TRUE(doc["ips"].is_array());
    ASSERT_TRUE(doc["peers"].is_array());
    const auto peer = std::find_if(doc["peers"].begin(), doc["peers"].end(),
                                   [&](const auto& p) { return p["mac"] == boardMac(); });
    ASSERT_NE(peer, doc["peers"].end()) << res->body;
    std::vector<std::string> peerKeys;
    for (auto it = peer->begin(); it != peer->end(); ++it) peerKeys.push_back(it.key());
    EXPECT_EQ(peerKeys, (std::vector<std::string>{"mac", "name", "os", "ips", "endpoint", "path", "established",
                                                  "last_recv", "bytes_sent", "bytes_recv", "packets_sent",
                                                  "packets_recv", "relay_packets"}));
    EXPECT_EQ((*peer)["path"], "p2p");
    EXPECT_EQ((*peer)["established"], true);
    EXPECT_GT((*peer)["bytes_recv"].get<std::uint64_t>(), 0u);

    child.interrupt();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(pidFile));
}

// Any local user can connect to orvssh's listener. Another user who keeps
// the cap's worth of connections and more open without a word, and opens
// the next as soon as one is closed, holds no more than that user's share
// of the channels: the operator's ssh gets in while they are held, and the
// log names whose channels are live when orvssh refuses one.
TEST_F(OrvsshEndToEnd, AnotherUsersSilentConnectionsDoNotKeepTheOperatorOut) {
    constexpr int kConnections = int(sshMaxChannels) + 40;
    Child child(dir, args({}));
    ASSERT_TRUE(chosen(child)) << child.err();
    ASSERT_TRUE(waitUntil([&] { return child.errHas("SSH-прокси готов"); })) << child.err();
    NobodyConnections nobody(dir, port, kConnections);
    ASSERT_TRUE(nobody.holding()) << readAll(dir.file("nobody.err"));
    echoOkThrough();
    const std::string refused = "отклонено соединение — пользователь nobody (uid 65534): ";
    const std::string holders =
        "; каналы держат: пользователь nobody (uid 65534) — " + std::to_string(sshOtherUserShare);
    std::istringstream lines(child.err());
    bool named = false;
    for (std::string line; std::getline(lines, line);)
        named = named || (line.find(refused) != std::string::npos && line.find(holders) != std::string::npos);
    EXPECT_TRUE(named) << child.err();
    EXPECT_LE(board->sshChannels(), sshMaxChannels);
    nobody.release();
    child.interrupt();
    EXPECT_EQ(child.wait(), 0) << child.err();
}

// orvssh raises its soft limit of open descriptors to the hard limit.
TEST_F(OrvsshEndToEnd, RaisesItsOpenFilesLimit) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
    rlimit low = before;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    Child child(dir, args({}));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_TRUE(chosen(child)) << child.err();
    const std::string limits = readAll("/proc/" + std::to_string(child.pid()) + "/limits");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(limits, m, std::regex("Max open files +([0-9]+) +([0-9]+)"))) << limits;
    EXPECT_EQ(m[1].str(), m[2].str()) << limits;
    EXPECT_EQ(std::stoull(m[1].str()), static_cast<unsigned long long>(before.rlim_max));
    child.interrupt();
    EXPECT_EQ(child.wait(), 0) << child.err();
}

}  // namespace
}  // namespace orvix::console::testing
