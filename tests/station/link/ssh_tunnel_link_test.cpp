// A real OpenSSH client through the station's tunnel: ssh connects to the
// link's listener, the link's engine carries the channel to a test board
// on loopback, and the board joins it to a real sshd. Needs root (sshd)
// and the OpenSSH programs; skipped otherwise.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "station/link/ssh_frames.h"
#include "tests/console/sshd_server.h"
#include "tests/console/temp_dir.h"
#include "tests/station/link/link_fixture.h"
#include "tests/station/link/ssh_tunnel_test_access.h"

namespace tarvex::test {
namespace {

using orvix::console::testing::SshServer;
using orvix::console::testing::sha256File;
using orvix::console::testing::sshSkipReason;
using orvix::console::testing::TempDir;
using orvix::console::testing::writeRandomFile;
using TunnelAccess = SshTunnelTestAccess;

// A copy of tens of megabytes on a machine that other builds load.
constexpr int kTransferMs = 240000;

class TunnelLinkTest : public LinkFixture {
protected:
    void SetUp() override {
        const std::string skip = sshSkipReason();
        if (!skip.empty()) ORVIX_SKIP_OR_FAIL(skip);
        LinkFixture::SetUp();
        std::string error;
        ASSERT_TRUE(sshd.start(error)) << error;
        startCoordinator();
    }
    void TearDown() override {
        for (auto& p : processes) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(kWaitMs);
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
    // (empty: a pipe the test holds), stdout to a file (empty: a pipe).
    QProcess* ssh(const std::string& command, const QString& in = {}, const QString& out = {}) {
        const std::vector<std::string> argv = sshd.ssh(tunnelPort(), command);
        auto p = std::make_unique<QProcess>();
        QStringList args;
        for (std::size_t i = 1; i < argv.size(); ++i) args << QString::fromStdString(argv[i]);
        if (!in.isEmpty()) p->setStandardInputFile(in);
        if (!out.isEmpty()) p->setStandardOutputFile(out);
        p->setStandardErrorFile(QString::fromStdString(dir.file("ssh" + std::to_string(processes.size()) + ".err")));
        p->start(QString::fromStdString(argv[0]), args);
        EXPECT_TRUE(p->waitForStarted(kWaitMs));
        processes.push_back(std::move(p));
        return processes.back().get();
    }
    // Waits (serving the link meanwhile) until ssh ends; its exit code,
    // -1 when it did not end in time.
    int finish(QProcess* p, int timeoutMs = kTransferMs) {
        if (!waitUntil([&] { return p->state() == QProcess::NotRunning; }, timeoutMs)) return -1;
        return p->exitStatus() == QProcess::NormalExit ? p->exitCode() : 128;
    }
    // Waits until the process has printed this line.
    bool waitForLine(QProcess* p, const QByteArray& line) {
        QByteArray seen;
        return waitUntil([&] {
            seen += p->readAllStandardOutput();
            return seen.contains(line + '\n');
        });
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
    std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(TunnelLinkTest, TwentyMegabytesEachWayKeepTheirHash) {
    ASSERT_TRUE(startLink());
    LinkBoard& b = sshBoard("tunnel-bulk");
    link.setActivePeer(b.id);
    ASSERT_NE(tunnelPort(), 0);
    writeRandomFile(dir.file("data"), 20, 41);
    const std::string want = sha256File(dir.file("data"));

    QProcess* up = ssh("cat > " + dir.file("uploaded"), QString::fromStdString(dir.file("data")));
    ASSERT_EQ(finish(up), 0) << sshErrors(0);
    EXPECT_EQ(sha256File(dir.file("uploaded")), want);
    QProcess* down = ssh("cat " + dir.file("data"), {}, QString::fromStdString(dir.file("downloaded")));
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
    QProcess* p = ssh("echo ok");
    ASSERT_EQ(finish(p, kWaitMs * 2), 0) << sshErrors(0);
    EXPECT_EQ(p->readAllStandardOutput(), QByteArray("ok\n"));
    EXPECT_EQ(channelsTo(b), std::vector<quint32>{id});
    EXPECT_EQ(b.board->counts().sshChannelsOpened, 2u);
}

TEST_F(TunnelLinkTest, TwoSessionsAtOnce) {
    ASSERT_TRUE(startLink());
    LinkBoard& b = sshBoard("tunnel-pair");
    link.setActivePeer(b.id);
    writeRandomFile(dir.file("data"), 8, 42);
    const std::string want = sha256File(dir.file("data"));

    QProcess* up = ssh("cat > " + dir.file("uploaded"), QString::fromStdString(dir.file("data")));
    QProcess* down = ssh("cat " + dir.file("data"), {}, QString::fromStdString(dir.file("downloaded")));
    std::size_t most = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            most = std::max(most, TunnelAccess::channels(tunnel()));
            return up->state() == QProcess::NotRunning && down->state() == QProcess::NotRunning;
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
    QProcess* p = ssh("true");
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
    QProcess* p = ssh("echo ready; cat");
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
    const QString out = QString::fromStdString(dir.file("partial"));
    QProcess* p = ssh("head -c 500000000 /dev/zero", {}, out);
    // Mid-transfer: a megabyte has come through, far from the end.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(out).size() > (1 << 20); }, kTransferMs)) << sshErrors(0);
    ASSERT_EQ(b.board->sshChannels(), 1u);
    p->kill();
    const std::vector<quint32> ids = channelsTo(b);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(waitUntil([&] { return closedWith(ids[0], "клиент отключился"); }));
    EXPECT_TRUE(b.board->waitFor([&] { return b.board->sshChannels() == 0; }, std::chrono::seconds(20)));
    EXPECT_EQ(resetsSeen(b, ids[0]), 1u);
    EXPECT_LT(QFileInfo(out).size(), 500000000);
}

// A local client that stops reading mid-download, until the window the
// board was given has closed, gets the rest once it reads again. The board
// joins this channel to a plain TCP source (a real ssh client would hold
// the sender back with its own channel window first).
TEST_F(TunnelLinkTest, AClientThatStopsReadingGetsTheRestWhenItReadsAgain) {
    constexpr int kBytes = 8 << 20;
    QByteArray pattern(kBytes, Qt::Uninitialized);
    for (int i = 0; i < kBytes; ++i) pattern[i] = char((i * 2654435761u) >> 24);
    QTcpServer source;
    ASSERT_TRUE(source.listen(QHostAddress(QHostAddress::LocalHost), 0));
    QObject::connect(&source, &QTcpServer::newConnection, [&] {
        QTcpSocket* s = source.nextPendingConnection();
        s->write(pattern);
        s->disconnectFromHost();
    });
    ASSERT_TRUE(startLink());
    LinkBoard& b = addBoard("tunnel-source-serial", "tunnel-source", "127.0.0.1:" + std::to_string(source.serverPort()));
    ASSERT_TRUE(reach(b));
    link.setActivePeer(b.id);

    QTcpSocket client;
    client.setReadBufferSize(4096);
    client.connectToHost(QHostAddress(QHostAddress::LocalHost), tunnelPort());
    ASSERT_TRUE(waitUntil([&] { return TunnelAccess::channels(tunnel()) == 1; }));
    const std::vector<quint32> ids = channelsTo(b);
    ASSERT_EQ(ids.size(), 1u);
    // Small kernel buffers towards the client, so that what it leaves
    // unread soon stays with the tunnel.
    TunnelAccess::socket(tunnel(), ids[0])->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 4096);
    ASSERT_TRUE(waitUntil(
        [&] {
            return TunnelAccess::live(tunnel(), ids[0]) &&
                   TunnelAccess::channel(tunnel(), ids[0]).toClient > qint64{orvix::sshBuf - orvix::sshChunk};
        },
        kTransferMs));

    // Reading again, as fast as the bytes come.
    client.setReadBufferSize(0);
    QByteArray got;
    ASSERT_TRUE(waitUntil(
        [&] {
            got += client.readAll();
            return got.size() >= kBytes;
        },
        kTransferMs))
        << got.size();
    EXPECT_TRUE(got == pattern);
}

TEST_F(TunnelLinkTest, ChangingTheActiveBoardLeavesOpenChannelsWithTheirBoard) {
    ASSERT_TRUE(startLink());
    LinkBoard& first = sshBoard("tunnel-first");
    LinkBoard& second = sshBoard("tunnel-second");
    link.setActivePeer(first.id);
    QProcess* held = ssh("echo ready; cat");
    ASSERT_TRUE(waitForLine(held, "ready")) << sshErrors(0);

    link.setActivePeer(second.id);
    writeRandomFile(dir.file("data"), 2, 43);
    QProcess* down = ssh("cat " + dir.file("data"), {}, QString::fromStdString(dir.file("downloaded")));
    ASSERT_EQ(finish(down), 0) << sshErrors(1);
    EXPECT_EQ(sha256File(dir.file("downloaded")), sha256File(dir.file("data")));

    // The first session still talks to its own board.
    held->write("still here\n");
    EXPECT_TRUE(waitForLine(held, "still here"));
    held->closeWriteChannel();
    EXPECT_EQ(finish(held, kWaitMs), 0) << sshErrors(0);

    EXPECT_EQ(channelsTo(first).size(), 1u);
    EXPECT_EQ(channelsTo(second).size(), 1u);
    EXPECT_EQ(first.board->counts().sshChannelsOpened, 1u);
    EXPECT_EQ(second.board->counts().sshChannelsOpened, 1u);
}

}  // namespace
}  // namespace tarvex::test
