// The test board against the test coordinator: it registers as a board and
// appears in the directory, two boards punch in either role and exchange
// datagrams under matching sessions, and the SSH service joins a channel to
// a TCP service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "station/link/ssh_frames.h"
#include "tests/peers/board/test_board.h"
#include "tests/peers/coordinator/test_coordinator.h"

namespace orvix::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        CoordinatorSettings s;
        s.heartbeatIntervalSec = 1;
        coordinator = std::make_unique<TestCoordinator>(s);
        std::string error;
        ASSERT_TRUE(coordinator->start(error)) << error;
    }

    BoardSettings settingsFor(const std::string& serial, const std::string& name) const {
        BoardSettings b;
        b.networkKey = coordinator->networkKey();
        b.serial = serial;
        b.name = name;
        return b;
    }

    std::unique_ptr<TestBoard> startBoard(const BoardSettings& s) {
        auto board = std::make_unique<TestBoard>(s);
        std::string error;
        EXPECT_TRUE(board->start(error)) << error;
        EXPECT_TRUE(board->waitFor([&] { return board->registered(); }, kWait));
        return board;
    }

    std::unique_ptr<TestCoordinator> coordinator;
};

struct RegisterCase {
    const char* label;
    bool withIdentity;
    const char* root;
};

class BoardRegisters : public BoardTest, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(BoardRegisters, AppearsInTheDirectoryAsABoard) {
    BoardSettings s = settingsFor("rover-serial-1", "Rover 1");
    s.withIdentity = GetParam().withIdentity;
    auto board = startBoard(s);
    const std::uint64_t id = board->deviceId();
    EXPECT_EQ(id, TestBoard::deviceIdForSerial("rover-serial-1"));
    EXPECT_EQ(id >> 40, 0x02u);

    auto view = coordinator->client(id);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->platform, "rpi");
    EXPECT_EQ(view->serial, "rover-serial-1");
    EXPECT_EQ(view->hostname, "Rover 1");
    EXPECT_TRUE(view->online);
    EXPECT_EQ(view->root, GetParam().root);
    EXPECT_EQ(view->staticPub, board->identityPublicKey());
    // The session holds: heartbeats are opened and answered.
    EXPECT_TRUE(board->waitFor([&] { return board->counts().heartbeatAcks >= 2; }, kWait));
    EXPECT_FALSE(board->assignedIPs().empty());
}

INSTANTIATE_TEST_SUITE_P(Identity, BoardRegisters,
                         ::testing::Values(RegisterCase{"WithIdentity", true, "x25519"},
                                           RegisterCase{"WithoutIdentity", false, "password"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(BoardTest, SaysByeWhenStopped) {
    auto board = startBoard(settingsFor("rover-bye", "Rover"));
    const std::uint64_t id = board->deviceId();
    board->stop();
    EXPECT_TRUE(coordinator->waitFor([&] { return coordinator->counts().byes == 1; }, kWait));
    EXPECT_FALSE(coordinator->client(id)->online);
}

struct PunchCase {
    const char* label;
    bool initiatorCalls;       // who wants the other: the initiator, or the responder (a wake)
    bool initiatorIdentity;
    bool responderIdentity;
    const char* root;
};

class BoardPunch : public BoardTest, public ::testing::WithParamInterface<PunchCase> {};

TEST_P(BoardPunch, EstablishesMatchingSessionsAndCarriesDatagrams) {
    const PunchCase& c = GetParam();
    BoardSettings rs = settingsFor("responder-board", "Responder");
    rs.withIdentity = c.responderIdentity;
    auto responder = startBoard(rs);
    BoardSettings is = settingsFor(TestBoard::serialForRole("initiator", responder->deviceId(), true),
                                   "Initiator");
    is.withIdentity = c.initiatorIdentity;
    is.echo = false;  // one side echoes, or the datagram would circle forever
    auto initiator = startBoard(is);
    const std::uint64_t iid = initiator->deviceId();
    const std::uint64_t rid = responder->deviceId();
    ASSERT_GT(iid, rid);

    initiator->addPeerEndpoint(rid, responder->endpoint());
    responder->addPeerEndpoint(iid, initiator->endpoint());
    if (c.initiatorCalls) {
        initiator->connectTo(rid);
    } else {
        responder->connectTo(iid);
    }
    auto established = [&] {
        auto a = initiator->peer(rid);
        auto b = responder->peer(iid);
        return a && b && a->established && b->established;
    };
    ASSERT_TRUE(initiator->waitFor(established, kWait));
    auto a = *initiator->peer(rid);
    auto b = *responder->peer(iid);
    EXPECT_TRUE(a.initiator);
    EXPECT_FALSE(b.initiator);
    EXPECT_EQ(a.keyFP, b.keyFP);
    EXPECT_EQ(a.root, c.root);
    EXPECT_EQ(b.root, c.root);
    EXPECT_EQ(a.path, PathP2P);

    const Bytes hello = {1, 'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(initiator->sendDatagram(rid, hello));
    ASSERT_TRUE(initiator->waitFor([&] { return !initiator->datagrams().empty(); }, kWait));
    auto got = responder->datagrams();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].from, iid);
    EXPECT_EQ(got[0].data, hello);
    EXPECT_FALSE(got[0].viaRelay);
    auto echoed = initiator->datagrams();
    ASSERT_EQ(echoed.size(), 1u);
    EXPECT_EQ(echoed[0].from, rid);
    EXPECT_EQ(echoed[0].data, hello);
    EXPECT_EQ(initiator->counts().decryptFailures, 0u);
    EXPECT_EQ(responder->counts().decryptFailures, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Roles, BoardPunch,
    ::testing::Values(PunchCase{"InitiatorWants", true, true, true, "x25519"},
                      PunchCase{"ResponderWakes", false, true, true, "x25519"},
                      PunchCase{"ResponderWithoutIdentity", true, true, false, "password"},
                      PunchCase{"NeitherHasIdentity", true, false, false, "password"}),
    [](const auto& info) { return std::string(info.param.label); });

// A TCP echo service on 127.0.0.1 standing in for sshd.
class EchoService {
public:
    EchoService() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd_, 4);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) ::write(c, buf, static_cast<size_t>(n));
            ::close(c);
        });
    }
    ~EchoService() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The frames a board received on stream 4, read with the shared codec.
std::vector<SshFrame> framesFrom(const std::vector<BoardDatagram>& got, std::vector<Bytes>& keep) {
    std::vector<SshFrame> out;
    keep.clear();
    for (const auto& d : got)
        if (!d.data.empty() && d.data[0] == sshStream) keep.emplace_back(d.data.begin() + 1, d.data.end());
    for (const Bytes& b : keep) {
        SshFrame f;
        if (parseSshFrame(b.data(), b.size(), f) == SshParse::Ok) out.push_back(f);
    }
    return out;
}

TEST_F(BoardTest, SshChannelCarriesBytesToTheServiceAndBack) {
    EchoService service;
    BoardSettings bs = settingsFor("ssh-board", "SSH board");
    bs.sshTarget = "127.0.0.1:" + std::to_string(service.port());
    auto board = startBoard(bs);
    BoardSettings os = settingsFor(TestBoard::serialForRole("opener", board->deviceId(), true), "Opener");
    os.echo = false;
    auto opener = startBoard(os);
    opener->addPeerEndpoint(board->deviceId(), board->endpoint());
    opener->connectTo(board->deviceId());

    const std::uint64_t bid = board->deviceId();
    ASSERT_TRUE(opener->sendDatagram(bid, sshDatagram(sshOpenFrame(7))));
    std::vector<Bytes> keep;
    auto has = [&](std::uint8_t kind) {
        for (const SshFrame& f : framesFrom(opener->datagrams(), keep))
            if (f.kind == kind && f.id == 7) return true;
        return false;
    };
    ASSERT_TRUE(opener->waitFor([&] { return has(sshOpenOk); }, kWait));
    EXPECT_EQ(board->sshChannels(), 1u);

    const std::string text = "SSH-2.0-probe\r\n";
    ASSERT_TRUE(opener->sendDatagram(
        bid, sshDatagram(sshDataFrame(7, 1, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))));
    auto echoedData = [&] {
        for (const SshFrame& f : framesFrom(opener->datagrams(), keep))
            if (f.kind == sshData && f.id == 7 && f.number == 0)
                return std::string(reinterpret_cast<const char*>(f.payload), f.payloadLength);
        return std::string();
    };
    ASSERT_TRUE(opener->waitFor([&] { return echoedData() == text; }, kWait));
    // The board acknowledged the opener's Data frame: next expected seq 2.
    bool acked = false;
    for (const SshFrame& f : framesFrom(opener->datagrams(), keep))
        if (f.kind == sshAck && f.number == 2) acked = true;
    EXPECT_TRUE(acked);

    ASSERT_TRUE(opener->sendDatagram(bid, sshDatagram(sshRstFrame(7))));
    EXPECT_TRUE(board->waitFor([&] { return board->sshChannels() == 0; }, kWait));
}

TEST_F(BoardTest, IgnoresOpenWhenToldTo) {
    BoardSettings bs = settingsFor("ssh-board-mute", "SSH board");
    bs.sshTarget = "127.0.0.1:9";
    auto board = startBoard(bs);
    board->setIgnoreSshOpen(true);
    BoardSettings os = settingsFor(TestBoard::serialForRole("opener-mute", board->deviceId(), true), "Opener");
    os.echo = false;
    auto opener = startBoard(os);
    opener->addPeerEndpoint(board->deviceId(), board->endpoint());
    ASSERT_TRUE(opener->sendDatagram(board->deviceId(), sshDatagram(sshOpenFrame(3))));
    ASSERT_TRUE(board->waitFor([&] { return board->counts().sshFramesIn == 1; }, kWait));
    EXPECT_EQ(board->sshChannels(), 0u);
    EXPECT_EQ(board->counts().sshChannelsOpened, 0u);
}

}  // namespace
}  // namespace orvix::test
