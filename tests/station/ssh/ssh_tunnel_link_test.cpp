// A real OpenSSH client through the station's tunnel: ssh connects to the
// link's listener, the link's engine carries the channel to a test board
// on loopback, and the board joins it to a real sshd. Needs root (sshd)
// and the OpenSSH programs; skipped otherwise.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "station/board/ssh_admission.h"
#include "station/board/ssh_frames.h"
#include "tests/common/nobody_process.h"
#include "tests/common/silent_connections.h"
#include "tests/console/channel_test_support.h"
#include "tests/console/sshd_server.h"
#include "tests/console/temp_dir.h"
#include "tests/station/link/link_fixture.h"
#include "tests/station/ssh/ssh_tunnel_test_access.h"

namespace tarvex::test {
namespace {

using orvix::console::testing::SshServer;
using orvix::console::testing::exitCodeOf;
using orvix::console::testing::sha256File;
using orvix::console::testing::spawnWithFiles;
using orvix::console::testing::spawnWithInputPipe;
using orvix::console::testing::sshSkipReason;
using orvix::console::testing::TempDir;
using orvix::console::testing::writeRandomFile;
using TunnelAccess = SshTunnelTestAccess;

// A copy of tens of megabytes on a machine that other builds load.
constexpr int kTransferMs = 240000;

// An ssh client of a case. Started with posix_spawn, never QProcess: under
// ThreadSanitizer QProcess's start leaves this process marked as forked,
// and nothing after it would be checked.
struct SshClient {
    pid_t pid = -1;
    // The write end of its standard input when the test holds it; -1 otherwise.
    int input = -1;
    std::string out;
    std::string err;
    // Its exit code once it has ended (128 + signal when killed).
    int exitCode = -1;
    bool ended = false;
};

class TunnelLinkTest : public LinkFixture {
protected:
    void SetUp() override {
        const std::string skip = sshSkipReason();
        if (!skip.empty()) ORVIX_SKIP_OR_FAIL(skip);
        // A write to an ssh that has ended fails its check instead of
        // ending the program.
        std::signal(SIGPIPE, SIG_IGN);
        LinkFixture::SetUp();
        std::string error;
        ASSERT_TRUE(sshd.start(error)) << error;
        startCoordinator();
    }
    void TearDown() override {
        for (auto& p : processes) {
            closeInput(p.get());
            if (p->pid > 0 && !p->ended) {
                ::kill(p->pid, SIGKILL);
                ::waitpid(p->pid, nullptr, 0);
            }
        }
        processes.clear();
        LinkFixture::TearDown();
    }

    // A board whose SSH channels lead to the test's sshd, with its session
    // to the started link up.
    LinkBoard& sshBoard(const std::string& name) {
        LinkBoard& b = addBoard(name + "-serial", name, "127.0.0.1:" + std::to_string(sshd.port()));
        EXPECT_TRUE(reach(b));
        return b;
    }
    SshTunnel& tunnel() { return Access::tunnel(link); }
    quint16 tunnelPort() { return TunnelAccess::port4(tunnel()); }

    // Starts ssh through the tunnel running `command`; stdin from a file
    // (empty: a pipe the test holds), stdout to a file (empty: one of the
    // test's own, read with `output`).
    SshClient* ssh(const std::string& command, const std::string& in = {}, const std::string& out = {}) {
        auto p = std::make_unique<SshClient>();
        const std::string index = std::to_string(processes.size());
        p->out = out.empty() ? dir.file("ssh" + index + ".out") : out;
        p->err = dir.file("ssh" + index + ".err");
        const std::vector<std::string> argv = sshd.ssh(tunnelPort(), command);
        p->pid = in.empty() ? spawnWithInputPipe(argv, p->input, p->out, p->err)
                            : spawnWithFiles(argv, in, p->out, p->err);
        EXPECT_GT(p->pid, 0) << "cannot start ssh";
        processes.push_back(std::move(p));
        return processes.back().get();
    }
    // Whether ssh has ended, collecting its exit code when it has.
    static bool hasEnded(SshClient* p) {
        int status = 0;
        if (!p->ended && p->pid > 0 && ::waitpid(p->pid, &status, WNOHANG) == p->pid) {
            p->ended = true;
            p->exitCode = exitCodeOf(status);
        }
        return p->ended;
    }
    // Waits (serving the link meanwhile: the tunnel runs on this thread)
    // until ssh ends; its exit code, -1 when it did not end in time.
    int finish(SshClient* p, int timeoutMs = kTransferMs) {
        return waitUntil([&] { return hasEnded(p); }, timeoutMs) ? p->exitCode : -1;
    }
    // What ssh has printed so far.
    static QByteArray output(const SshClient* p) {
        QFile f(QString::fromStdString(p->out));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Waits until ssh has printed this line.
    bool waitForLine(const SshClient* p, const QByteArray& line) {
        return waitUntil([&] { return output(p).contains(line + '\n'); });
    }
    // Writes to ssh's standard input; false when it is gone.
    static bool writeInput(const SshClient* p, const QByteArray& data) {
        return p->input >= 0 && ::write(p->input, data.constData(), static_cast<std::size_t>(data.size())) == data.size();
    }
    // Ends ssh's standard input.
    static void closeInput(SshClient* p) {
        if (p->input >= 0) ::close(p->input);
        p->input = -1;
    }
    std::string sshErrors(std::size_t index) const {
        return "ssh: " + readAll(dir.file("ssh" + std::to_string(index) + ".err")) + "\nsshd: " + sshd.log();
    }
    static QByteArray qt(const orvix::Bytes& frame) {
        return QByteArray(reinterpret_cast<const char*>(frame.data()), static_cast<qsizetype>(frame.size()));
    }
    static std::string readAll(const std::string& path) {
        QFile f(QString::fromStdString(path));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    }

    // The channel ids the tunnel opened towards a board, from its log.
    std::vector<quint32> channelsTo(const LinkBoard& b) const {
        std::vector<quint32> ids;
        const QRegularExpression open(QStringLiteral("^ssh: канал (\\d+): Open → борт ([0-9a-f]+)$"));
        for (const QString& line : logLines()) {
            const auto m = open.match(line);
            if (m.hasMatch() && m.captured(2) == QString::number(b.id, 16)) ids.push_back(m.captured(1).toUInt());
        }
        return ids;
    }
    bool closedWith(quint32 id, const QString& reason) const {
        return logHas(QStringLiteral("ssh: канал %1 закрыт (%2)").arg(id).arg(reason));
    }
    // What a failed case shows: the tunnel's own log lines, the channel's
    // state while it lives, and what the board counted.
    std::string tunnelState(const LinkBoard& b, quint32 id) {
        std::string out = "tunnel log:\n";
        for (const QString& line : logLines())
            if (line.startsWith(QStringLiteral("ssh: "))) out += line.toStdString() + '\n';
        if (TunnelAccess::live(tunnel(), id)) {
            const auto c = TunnelAccess::channel(tunnel(), id);
            out += "channel " + std::to_string(id) + ": openOk " + std::to_string(c.openOk) + ", expected " +
                   std::to_string(c.expected) + ", txBase " + std::to_string(c.txBase) + ", txNext " +
                   std::to_string(c.txNext) + ", txWin " + std::to_string(c.txWin) + ", toClient " +
                   std::to_string(c.toClient) + '\n';
        } else {
            out += "channel " + std::to_string(id) + " closed\n";
        }
        const auto counts = b.board->counts();
        out += "board: channels " + std::to_string(b.board->sshChannels()) + ", opened " +
               std::to_string(counts.sshChannelsOpened) + ", closed " + std::to_string(counts.sshChannelsClosed);
        return out;
    }
    // The window of the last Ack the board received for this channel; -1
    // before the first.
    static qint64 lastAckWindow(const LinkBoard& b, quint32 id) {
        qint64 window = -1;
        for (const orvix::Bytes& f : b.receivedOn(orvix::sshStream)) {
            orvix::SshFrame frame;
            if (orvix::parseSshFrame(f.data(), f.size(), frame) == orvix::SshParse::Ok &&
                frame.kind == orvix::sshAck && frame.id == id)
                window = frame.window;
        }
        return window;
    }
    // Rst frames the board received from the station for this channel.
    static std::size_t resetsSeen(const LinkBoard& b, quint32 id) {
        std::size_t n = 0;
        for (const orvix::Bytes& f : b.receivedOn(orvix::sshStream)) {
            orvix::SshFrame frame;
            if (orvix::parseSshFrame(f.data(), f.size(), frame) == orvix::SshParse::Ok &&
                frame.kind == orvix::sshRst && frame.id == id)
                ++n;
        }
        return n;
    }

    TempDir dir;
    SshServer sshd{dir};
    std::vector<std::unique_ptr<SshClient>> processes;
};

TEST_F(TunnelLinkTest, TwentyMegabytesEachWayKeepTheirHash) {
    ASSERT_TRUE(startLink());
    LinkBoard& b = sshBoard("tunnel-bulk");
    link.setActivePeer(b.id);
    ASSERT_NE(tunnelPort(), 0);
    writeRandomFile(dir.file("data"), 20, 41);
    const std::string want = sha256File(dir.file("data"));

    SshClient* up = ssh("cat > " + dir.file("uploaded"), dir.file("data"));
    ASSERT_EQ(finish(up), 0) << sshErrors(0);
    EXPECT_EQ(sha256File(dir.file("uploaded")), want);
    SshClient* down = ssh("cat " + dir.file("data"), {}, dir.file("downloaded"));
    ASSERT_EQ(finish(down), 0) << sshErrors(1);
    EXPECT_EQ(sha256File(dir.file("downloaded")), want);

    const std::vector<quint32> ids = channelsTo(b);
    ASSERT_EQ(ids.size(), 2u);
    for (const quint32 id : ids) EXPECT_TRUE(waitUntil([&] { return closedWith(id, "клиент отключился"); })) << id;
    EXPECT_TRUE(b.board->waitFor([&] { return b.board->counts().sshChannelsClosed == 2; }, std::chrono::seconds(20)));
    EXPECT_EQ(b.board->counts().sshChannelsOpened, 2u);
}

// The station and the console are one device on one machine, and each
// numbers its channels from 1: the console's channel that ended moments
// before the station's session started has the id of the station's first
// one. That first ssh, started at once, still gets through.
TEST_F(TunnelLinkTest, TheFirstSshRightAfterTheSessionStartsGetsThrough) {
    ASSERT_TRUE(startLink());
    LinkBoard& b = sshBoard("tunnel-first");
    // The earlier opener of this device: a channel opened and reset under
    // the id the station gives its next connection.
    const quint32 id = TunnelAccess::nextId(tunnel());
    ASSERT_TRUE(tunnel().frameSender(b.id, qt(orvix::sshOpenFrame(id))));
    ASSERT_TRUE(b.board->waitFor([&] { return b.board->counts().sshChannelsOpened == 1; }, std::chrono::seconds(20)));
    ASSERT_TRUE(tunnel().frameSender(b.id, qt(orvix::sshRstFrame(id))));
    ASSERT_TRUE(b.board->waitFor([&] { return b.board->counts().sshChannelsClosed == 1; }, std::chrono::seconds(20)));

    // The station's own session starts, and ssh at once.
    const auto sessions = [&] {
        std::uint64_t n = 0;
        for (const auto& peer : b.board->peers()) n += peer.sessionsDerived;
        return n;
    };
    const std::uint64_t before = sessions();
    link.stop();
    ASSERT_TRUE(startLink());
    ASSERT_TRUE(reach(b));
    ASSERT_GT(sessions(), before);
    link.setActivePeer(b.id);
    SshClient* p = ssh("echo ok");
    ASSERT_EQ(finish(p, kWaitMs * 2), 0) << sshErrors(0);
    EXPECT_EQ(output(p), QByteArray("ok\n"));
    EXPECT_EQ(channelsTo(b), std::vector<quint32>{id});
    EXPECT_EQ(b.board->counts().sshChannelsOpened, 2u);
}

TEST_F(TunnelLinkTest, TwoSessionsAtOnce) {
    ASSERT_TRUE(startLink());
    LinkBoard& b = sshBoard("tunnel-pair");
    link.setActivePeer(b.id);
    writeRandomFile(dir.file("data"), 8, 42);
    const std::string want = sha256File(dir.file("data"));

    SshClient* up = ssh("cat > " + dir.file("uploaded"), dir.file("data"));
    SshClient* down = ssh("cat " + dir.file("data"), {}, dir.file("downloaded"));
    std::size_t most = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            most = std::max(most, TunnelAccess::channels(tunnel()));
            // Both asked each time: the one that ends first is collected.
            const bool upEnded = hasEnded(up);
            return hasEnded(down) && upEnded;
        },
        kTransferMs));
    EXPECT_EQ(most, 2u);
    EXPECT_EQ(finish(up), 0) << sshErrors(0);
    EXPECT_EQ(finish(down), 0) << sshErrors(1);
    EXPECT_EQ(sha256File(dir.file("uploaded")), want);
    EXPECT_EQ(sha256File(dir.file("downloaded")), want);
    EXPECT_EQ(channelsTo(b).size(), 2u);
}

TEST_F(TunnelLinkTest, ABoardThatIgnoresTheOpenIsGivenUpAfterFiveSeconds) {
    ASSERT_TRUE(startLink());
    LinkBoard& b = sshBoard("tunnel-deaf");
    link.setActivePeer(b.id);
    b.board->setIgnoreSshOpen(true);
    SshClient* p = ssh("true");
    EXPECT_EQ(finish(p, kWaitMs * 2), 255);
    const std::vector<quint32> ids = channelsTo(b);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(waitUntil([&] { return closedWith(ids[0], "нет OpenOk за 5s"); }));
    // The Open went again and again, then the reset.
    std::size_t opens = 0;
    for (const orvix::Bytes& f : b.receivedOn(orvix::sshStream))
        if (!f.empty() && f[0] == orvix::sshOpen) ++opens;
    EXPECT_GE(opens, 2u);
    EXPECT_TRUE(b.board->waitFor([&] { return resetsSeen(b, ids[0]) == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(b.board->counts().sshChannelsOpened, 0u);
}

TEST_F(TunnelLinkTest, ABoardResettingTheChannelEndsTheSession) {
    ASSERT_TRUE(startLink());
    LinkBoard& b = sshBoard("tunnel-reset");
    link.setActivePeer(b.id);
    SshClient* p = ssh("echo ready; cat");
    ASSERT_TRUE(waitForLine(p, "ready")) << sshErrors(0);
    const std::vector<quint32> ids = channelsTo(b);
    ASSERT_EQ(ids.size(), 1u);

    b.board->resetSshChannels();
    EXPECT_TRUE(waitUntil([&] { return closedWith(ids[0], "Rst от борта"); }));
    EXPECT_EQ(finish(p, kWaitMs), 255);
    EXPECT_EQ(TunnelAccess::channels(tunnel()), 0u);
    // A reset is never answered with one.
    EXPECT_EQ(resetsSeen(b, ids[0]), 0u);
}

TEST_F(TunnelLinkTest, AClientLeavingMidTransferResetsTheBoardsChannel) {
    ASSERT_TRUE(startLink());
    LinkBoard& b = sshBoard("tunnel-leave");
    link.setActivePeer(b.id);
    const std::string partial = dir.file("partial");
    const QString out = QString::fromStdString(partial);
    SshClient* p = ssh("head -c 500000000 /dev/zero", {}, partial);
    // Mid-transfer: a megabyte has come through, far from the end.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(out).size() > (1 << 20); }, kTransferMs)) << sshErrors(0);
    ASSERT_EQ(b.board->sshChannels(), 1u);
    ::kill(p->pid, SIGKILL);
    const std::vector<quint32> ids = channelsTo(b);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(waitUntil([&] { return closedWith(ids[0], "клиент отключился"); }));
    EXPECT_TRUE(b.board->waitFor([&] { return b.board->sshChannels() == 0; }, std::chrono::seconds(20)));
    EXPECT_EQ(resetsSeen(b, ids[0]), 1u);
    EXPECT_LT(QFileInfo(out).size(), 500000000);
}

// A local client that stops reading mid-download, until the window the
// board was given has closed, gets the rest once it reads again: only the
// tunnel's own Ack, sent as the backlog drains, tells the board it may go
// on. The board joins this channel to a plain TCP source (a real ssh client
// would hold the sender back with its own channel window first).
TEST_F(TunnelLinkTest, AClientThatStopsReadingGetsTheRestWhenItReadsAgain) {
    constexpr int kBytes = 8 << 20;
    QByteArray pattern(kBytes, Qt::Uninitialized);
    for (int i = 0; i < kBytes; ++i) pattern[i] = char((i * 2654435761u) >> 24);
    QTcpServer source;
    ASSERT_TRUE(source.listen(QHostAddress(QHostAddress::LocalHost), 0));
    QObject::connect(&source, &QTcpServer::newConnection, [&] {
        QTcpSocket* s = source.nextPendingConnection();
        // The client's first words are read and dropped, and the source
        // closes once everything is written: Qt reads nothing more after
        // disconnectFromHost, and words left unread would reset the
        // connection, and the bytes still on their way with it.
        QObject::connect(s, &QTcpSocket::readyRead, s, [s] { s->readAll(); });
        QObject::connect(s, &QTcpSocket::bytesWritten, s, [s] {
            if (s->bytesToWrite() == 0) s->disconnectFromHost();
        });
        s->write(pattern);
    });
    ASSERT_TRUE(startLink());
    LinkBoard& b = addBoard("tunnel-source-serial", "tunnel-source", "127.0.0.1:" + std::to_string(source.serverPort()));
    ASSERT_TRUE(reach(b));
    link.setActivePeer(b.id);

    QTcpSocket client;
    client.setReadBufferSize(4096);
    client.connectToHost(QHostAddress(QHostAddress::LocalHost), tunnelPort());
    // It speaks first, as ssh does (the source ignores it): a client that
    // never does loses its channel.
    client.write("SSH-2.0-reader\r\n");
    ASSERT_TRUE(waitUntil([&] { return TunnelAccess::channels(tunnel()) == 1; }));
    const std::vector<quint32> ids = channelsTo(b);
    ASSERT_EQ(ids.size(), 1u);
    // Small kernel buffers towards the client, so that what it leaves
    // unread soon stays with the tunnel.
    TunnelAccess::socket(tunnel(), ids[0])->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 4096);
    // Closed: the board was last told less room than one chunk. The kernel
    // may still take some of the backlog afterwards, less than the step at
    // which the tunnel speaks up unasked.
    ASSERT_TRUE(waitUntil(
        [&] {
            return TunnelAccess::live(tunnel(), ids[0]) && TunnelAccess::channel(tunnel(), ids[0]).toClient > 0 &&
                   lastAckWindow(b, ids[0]) >= 0 && lastAckWindow(b, ids[0]) < qint64{orvix::sshChunk};
        },
        kTransferMs))
        << tunnelState(b, ids[0]);

    // Reading again, as fast as the bytes come.
    client.setReadBufferSize(0);
    QByteArray got;
    ASSERT_TRUE(waitUntil(
        [&] {
            got += client.readAll();
            return got.size() >= kBytes;
        },
        kTransferMs))
        << got.size() << '\n'
        << tunnelState(b, ids[0]);
    EXPECT_TRUE(got == pattern);
}

TEST_F(TunnelLinkTest, ChangingTheActiveBoardLeavesOpenChannelsWithTheirBoard) {
    ASSERT_TRUE(startLink());
    LinkBoard& first = sshBoard("tunnel-first");
    LinkBoard& second = sshBoard("tunnel-second");
    link.setActivePeer(first.id);
    SshClient* held = ssh("echo ready; cat");
    ASSERT_TRUE(waitForLine(held, "ready")) << sshErrors(0);

    link.setActivePeer(second.id);
    writeRandomFile(dir.file("data"), 2, 43);
    SshClient* down = ssh("cat " + dir.file("data"), {}, dir.file("downloaded"));
    ASSERT_EQ(finish(down), 0) << sshErrors(1);
    EXPECT_EQ(sha256File(dir.file("downloaded")), sha256File(dir.file("data")));

    // The first session still talks to its own board.
    EXPECT_TRUE(writeInput(held, "still here\n"));
    EXPECT_TRUE(waitForLine(held, "still here"));
    closeInput(held);
    EXPECT_EQ(finish(held, kWaitMs), 0) << sshErrors(0);

    EXPECT_EQ(channelsTo(first).size(), 1u);
    EXPECT_EQ(channelsTo(second).size(), 1u);
    EXPECT_EQ(first.board->counts().sshChannelsOpened, 1u);
    EXPECT_EQ(second.board->counts().sshChannelsOpened, 1u);
}

// Any local user can connect to the tunnel's listener. Another user who
// keeps the cap's worth of connections and more open without a word, and
// opens the next as soon as one is closed, holds no more than that user's
// share of the channels: the operator's ssh gets in while they are held,
// and the log names whose channels are live when the tunnel refuses one.
TEST_F(TunnelLinkTest, AnotherUsersSilentConnectionsDoNotKeepTheOperatorOut) {
    constexpr int kConnections = int(orvix::sshMaxChannels) + 40;
    ASSERT_TRUE(startLink());
    LinkBoard& b = sshBoard("tunnel-cap");
    link.setActivePeer(b.id);
    const quint16 port = tunnelPort();
    ASSERT_NE(port, 0);
    orvix::testing::NobodyProcess nobody(QString::fromUtf8(orvix::testing::kSilentConnectionsScript),
                                         QStringList{QString::number(port), QString::number(kConnections)});
    ASSERT_TRUE(nobody.holding()) << nobody.error();

    SshClient* p = ssh("echo ok");
    std::size_t most = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            most = std::max(most, TunnelAccess::channels(tunnel()));
            return hasEnded(p);
        },
        kTransferMs));
    ASSERT_EQ(p->exitCode, 0) << sshErrors(0) << '\n' << tunnelState(b, 1);
    EXPECT_EQ(output(p), QByteArray("ok\n"));
    EXPECT_LE(most, orvix::sshMaxChannels);
    const QString refused = QStringLiteral("ssh: отклонено соединение — пользователь nobody (uid 65534): ");
    const QString holders = QStringLiteral("; каналы держат: пользователь nobody (uid 65534) — %1")
                                .arg(orvix::sshOtherUserShare);
    const QStringList lines = logLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& line) {
        return line.startsWith(refused) && line.contains(holders);
    })) << tunnelState(b, 1);
}

}  // namespace
}  // namespace tarvex::test
