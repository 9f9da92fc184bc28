// Whole channels through the console's channel engine: a loopback client,
// the engine with its accept loop and 100 ms pass, and a test board that
// joins each channel to a local echo service, with lost and reordered
// frames where a case asks for them.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "console/ssh_channels.h"
#include "console/tcp.h"
#include "station/board/ssh_frames.h"
#include "tests/console/channel_test_support.h"
#include "tests/console/fake_board.h"

namespace orvix::console::testing {
namespace {

constexpr std::uint64_t kBoard = 0x02b0a4d0c0deULL;

std::string sha256Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

std::string randomData(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
}

// Sends `data` on a fresh client and returns what comes back.
std::string echoThrough(std::uint16_t port, const std::string& data) {
    const int fd = connectLoopback(port);
    if (fd < 0) return "connect failed";
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    });
    std::string back;
    char buf[65536];
    while (back.size() < data.size()) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        back.append(buf, static_cast<std::size_t>(n));
    }
    writer.join();
    ::close(fd);
    return back;
}

// Per channel, the Data frames handed over ahead of the seq the board
// expects next, and the payload bytes it took in order. The board drops
// each early frame, and everything sent after it until the resend comes.
struct BoardView {
    int early = 0;
    std::size_t inOrder = 0;
};
// The board's view of the frames that reached it, taken in as they come.
struct BoardTally {
    std::map<std::uint32_t, std::uint32_t> expected;
    BoardView view;
    std::size_t seen = 0;

    void take(const std::vector<Bytes>& frames) {
        seen += frames.size();
        for (const Bytes& frame : frames) {
            SshFrame f;
            if (frame.empty() || frame[0] != sshData || parseSshFrame(frame.data(), frame.size(), f) != SshParse::Ok)
                continue;
            std::uint32_t& next = expected.try_emplace(f.id, 1).first->second;  // the Open took seq 0
            if (f.number == next) {
                ++next;
                view.inOrder += f.payloadLength;
            } else if (f.number > next) {
                ++view.early;
            }
        }
    }
};

class ChannelsWithBoard : public ::testing::Test {
protected:
    void SetUp() override {
        board.attach(&channels);
        std::string error;
        ASSERT_TRUE(listener.listen("127.0.0.1", 0, error)) << error;
        acceptTask = std::thread([this] { channels.acceptLoop(listener); });
        tickTask = std::thread([this] { channels.runTicks(); });
    }
    void TearDown() override { stopAll(); }
    void stopAll() {
        if (stopped) return;
        stopped = true;
        listener.close();
        acceptTask.join();
        channels.shutdown();
        tickTask.join();
        board.stop();
    }

    LogCapture log;
    EchoServer echo;
    FakeBoard board{kBoard, echo.port()};
    SshChannels channels{board, [] { return kBoard; }};
    TcpListener listener;
    std::thread acceptTask;
    std::thread tickTask;
    bool stopped = false;
};

TEST_F(ChannelsWithBoard, BytesGoBothWays) {
    EXPECT_EQ(echoThrough(listener.port(), "hello board"), "hello board");
    EXPECT_EQ(board.opened(), 1);
}

TEST_F(ChannelsWithBoard, TwoMegabytesEachWayKeepTheirHash) {
    const std::string data = randomData(2 * 1024 * 1024, 7);
    const std::string back = echoThrough(listener.port(), data);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_EQ(sha256Hex(back), sha256Hex(data));
    // The frame handler and the writer both acknowledge, at the same time;
    // still no Ack may carry a lower seq than one sent before it.
    std::uint32_t last = 0;
    int acks = 0;
    for (const Bytes& frame : board.received()) {
        SshFrame f;
        if (frame[0] != sshAck || parseSshFrame(frame.data(), frame.size(), f) != SshParse::Ok) continue;
        ++acks;
        ASSERT_GE(f.number, last) << "Ack " << acks;
        last = f.number;
    }
    EXPECT_GT(acks, 1000);
}

TEST_F(ChannelsWithBoard, ManyParallelChannelsStayApart) {
    constexpr int kClients = 16;
    std::vector<std::thread> clients;
    std::vector<std::string> sent(kClients);
    std::vector<std::string> got(kClients);
    for (int i = 0; i < kClients; ++i) sent[i] = randomData(150000, 100 + i);
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] { got[i] = echoThrough(listener.port(), sent[i]); });
    }
    for (std::thread& t : clients) t.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(sha256Hex(got[i]), sha256Hex(sent[i])) << i;
    EXPECT_EQ(board.opened(), kClients);
}

TEST_F(ChannelsWithBoard, ShutdownSendsOneRstPerOpenChannel) {
    const int a = connectLoopback(listener.port());
    const int b = connectLoopback(listener.port());
    // Both speak first, as ssh does: a client that never does loses its
    // channel after a few seconds, which a loaded machine could reach here.
    // The board's service echoes the byte: each client gets it back and the
    // board the console's Ack for it before the shutdown, so that no echo
    // still on its way meets the closed channels, which answer a board's
    // Data frame for a channel they no longer know with a Rst of their own.
    for (const int fd : {a, b}) ASSERT_EQ(::send(fd, "S", 1, MSG_NOSIGNAL), 1);
    ASSERT_TRUE(waitUntil([&] { return board.opened() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return log.countContaining("борт принял соединение") == 2; }));
    for (const int fd : {a, b}) {
        const timeval bound{30, 0};
        ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
        char echoed = 0;
        ASSERT_EQ(::recv(fd, &echoed, 1, 0), 1);
    }
    ASSERT_TRUE(waitUntil([&] {
        std::set<std::uint32_t> acked;
        for (const Bytes& frame : board.received()) {
            SshFrame f;
            if (!frame.empty() && frame[0] == sshAck && parseSshFrame(frame.data(), frame.size(), f) == SshParse::Ok)
                acked.insert(f.id);
        }
        return acked.size() == 2;
    }));
    listener.close();
    acceptTask.join();
    channels.shutdown();
    int rsts = 0;
    for (const Bytes& f : board.received()) rsts += f[0] == sshRst ? 1 : 0;
    EXPECT_EQ(rsts, 2);
    EXPECT_EQ(log.countContaining("закрыт ("), 0);
    stopped = true;
    tickTask.join();
    board.stop();
    ::close(a);
    ::close(b);
}

// An upload to a board that joins the channel to a sink: the reader cuts
// the client's bytes into frames while the frame handler, on the engine's
// thread, cuts them too as the board's Acks open the window. The frames
// still reach the engine in the order they were numbered.
TEST(ChannelsToASink, ALongUploadReachesTheBoardInSeqOrder) {
    LogCapture log;
    EchoServer sink(false);
    FakeBoard board{kBoard, sink.port()};
    SshChannels channels{board, [] { return kBoard; }};
    board.attach(&channels);
    TcpListener listener;
    std::string error;
    ASSERT_TRUE(listener.listen("127.0.0.1", 0, error)) << error;
    std::thread acceptTask([&] { channels.acceptLoop(listener); });
    std::thread tickTask([&] { channels.runTicks(); });

    const std::string data = randomData(64 * 1024 * 1024, 5);
    const int fd = connectLoopback(listener.port());
    ASSERT_GE(fd, 0);
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
    BoardTally tally;
    EXPECT_TRUE(waitUntil(
        [&] {
            tally.take(board.receivedFrom(tally.seen));
            return tally.view.inOrder == data.size();
        },
        std::chrono::seconds(240)));
    EXPECT_EQ(tally.view.early, 0);

    ::close(fd);
    listener.close();
    acceptTask.join();
    channels.shutdown();
    tickTask.join();
    board.stop();
}

// Loses the first sending of every n-th Data frame of each direction.
class LossyBoard : public ::testing::Test {
protected:
    void run(int loseEvery, int swapEvery, std::size_t size) {
        EchoServer echoSrv;
        FakeBoard lossy{kBoard, echoSrv.port()};
        std::mutex mu;
        std::map<std::pair<std::uint32_t, bool>, int> seen;
        int count[2] = {0, 0};
        lossy.lose = [&](const Bytes& frame, bool toBoard) {
            if (frame[0] != sshData) return false;
            std::lock_guard<std::mutex> lock(mu);
            SshFrame f;
            parseSshFrame(frame.data(), frame.size(), f);
            if (seen[{f.number, toBoard}]++ > 0) return false;  // resends get through
            return ++count[toBoard ? 1 : 0] % loseEvery == 0;
        };
        lossy.swapEvery = swapEvery;
        SshChannels engine{lossy, [] { return kBoard; }};
        lossy.attach(&engine);
        TcpListener l;
        std::string error;
        ASSERT_TRUE(l.listen("127.0.0.1", 0, error)) << error;
        std::thread acceptTask([&] { engine.acceptLoop(l); });
        std::thread tickTask([&] { engine.runTicks(); });
        const std::string data = randomData(size, 3);
        const std::string back = echoThrough(l.port(), data);
        EXPECT_EQ(sha256Hex(back), sha256Hex(data));
        l.close();
        acceptTask.join();
        engine.shutdown();
        tickTask.join();
        lossy.stop();
    }
};

// Every lost or early frame costs one 300 ms retransmission round, so the
// reordering cases move less data.
TEST_F(LossyBoard, LostFramesAreResent) { run(7, 0, 400000); }
TEST_F(LossyBoard, ReorderedFramesAreDeliveredInOrder) { run(1000000, 3, 40000); }
TEST_F(LossyBoard, LossAndReorderTogether) { run(5, 4, 40000); }

}  // namespace
}  // namespace orvix::console::testing
