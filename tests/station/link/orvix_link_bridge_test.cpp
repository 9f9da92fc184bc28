// The local control bridge with real UDP clients on loopback and real
// boards behind the engine: each client's datagrams go to its mapped board
// or the active one, each board's control datagrams come back to the fresh
// ports of that board only, freshness runs out on the link's clock, and
// senders off the loopback are not served.
#include <QHostAddress>
#include <QNetworkInterface>
#include <QProcess>
#include <QSignalSpy>

#include <unistd.h>

#include "station/base/log_categories.h"
#include "tests/common/environment.h"
#include "tests/station/link/link_fixture.h"

namespace tarvex::test {
namespace {

std::vector<std::string> textsFrom(const LinkBoard& board, quint64 station) {
    std::vector<std::string> out;
    for (const auto& m : board.control->received())
        if (m.from == station) out.push_back(m.text());
    return out;
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// What a client received of the case's own datagrams: the boards' late
// answers ("SETS" documents) to the "GETS" that brought their sessions up
// may reach a fresh port at any moment and are no part of the case.
QList<QByteArray> caseData(BridgeClient& client) {
    QList<QByteArray> out;
    for (const QByteArray& d : client.receivedData())
        if (!d.startsWith("SETS")) out.append(d);
    return out;
}

class LinkBridge : public LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        if (HasFatalFailure()) return;
        startCoordinator();
        ASSERT_TRUE(startLink());
        a = &addBoard("bridge-board-a", "A");
        b = &addBoard("bridge-board-b", "B");
        ASSERT_TRUE(reach(*a));
        ASSERT_TRUE(reach(*b));
        station = link.ownMac();
    }

    LinkBoard* a = nullptr;
    LinkBoard* b = nullptr;
    quint64 station = 0;
};

TEST_F(LinkBridge, ClientsTalkToTheirBoardAndHearOnlyIt) {
    link.setActivePeer(a->id);
    BridgeClient unmapped1;
    BridgeClient unmapped2;
    BridgeClient mapped;
    link.setSenderTarget(mapped.port(), b->id);

    unmapped1.send("from-u1", bridgePort);
    unmapped2.send("from-u2", bridgePort);
    mapped.send("from-m", bridgePort);
    ASSERT_TRUE(waitUntil([&] {
        return contains(textsFrom(*a, station), "from-u1") && contains(textsFrom(*a, station), "from-u2") &&
               contains(textsFrom(*b, station), "from-m");
    }));
    EXPECT_FALSE(contains(textsFrom(*a, station), "from-m"));
    EXPECT_FALSE(contains(textsFrom(*b, station), "from-u1"));

    QSignalSpy signalled(&link, &OrvixLink::controlDatagramReceived);
    ASSERT_TRUE(a->send(station, 1, "reply-a"));
    ASSERT_TRUE(waitUntil([&] { return unmapped1.receivedData().contains("reply-a") && unmapped2.receivedData().contains("reply-a"); }));
    ASSERT_TRUE(b->send(station, 1, "reply-b"));
    ASSERT_TRUE(waitUntil([&] { return mapped.receivedData().contains("reply-b"); }));
    // Each datagram went to every fresh port at once, so what a client
    // lacks now never reaches it.
    EXPECT_EQ(caseData(unmapped1), QList<QByteArray>{"reply-a"});
    EXPECT_EQ(caseData(unmapped2), QList<QByteArray>{"reply-a"});
    EXPECT_EQ(caseData(mapped), QList<QByteArray>{"reply-b"});
    // The replies come from the bridge's own address.
    const QNetworkDatagram reply = mapped.received().back();
    EXPECT_EQ(reply.senderAddress(), QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(reply.senderPort(), bridgePort);
    // Every control datagram is signalled, whoever received it.
    QList<QPair<quint64, QByteArray>> ours;
    ASSERT_TRUE(waitUntil([&] {
        ours.clear();
        for (const QList<QVariant>& s : signalled)
            if (!s[1].toByteArray().startsWith("SETS")) ours.append({s[0].toULongLong(), s[1].toByteArray()});
        return ours.size() == 2;
    }));
    EXPECT_EQ(ours[0].first, a->id);
    EXPECT_EQ(ours[0].second, QByteArray("reply-a"));
    EXPECT_EQ(ours[1].first, b->id);
    EXPECT_EQ(ours[1].second, QByteArray("reply-b"));

    // A client mapped to the board that is not active still hears its board;
    // unmapped, it follows the active one.
    link.setSenderTarget(mapped.port(), 0);
    link.setSenderTarget(40000, 0);  // no entry: nothing changes
    EXPECT_EQ(Access::senderTargets(link).size(), 0);
    ASSERT_TRUE(a->send(station, 1, "reply-a2"));
    ASSERT_TRUE(waitUntil([&] { return mapped.receivedData().contains("reply-a2"); }));

    // Datagrams that trace single packets are written only when verbose.
    if (!diagVerbose()) {
        for (const QString& line : logLines()) {
            EXPECT_FALSE(line.startsWith("ctl ") || line.startsWith("dgram ") || line.startsWith("engine IN") ||
                         line.startsWith("video "))
                << line.toStdString();
        }
    }
}

TEST_F(LinkBridge, PortsStayFreshFor15SecondsOnTheLinksClock) {
    clockMs = 5'000'000;
    Access::setClock(link, [this] { return clockMs; });
    link.setActivePeer(a->id);
    BridgeClient stale;
    stale.send("hello", bridgePort);
    ASSERT_TRUE(waitUntil([&] { return Access::portLastSeen(link).value(stale.port()) == 5'000'000; }));

    clockMs += 15000;
    ASSERT_TRUE(a->send(station, 1, "at-15000"));
    ASSERT_TRUE(waitUntil([&] { return stale.receivedData().contains("at-15000"); }));

    // One millisecond later the port is no longer served and is forgotten;
    // a client heard just now shows when the datagram has gone out.
    clockMs += 1;
    BridgeClient fresh;
    fresh.send("hello", bridgePort);
    ASSERT_TRUE(waitUntil([&] { return Access::portLastSeen(link).contains(fresh.port()); }));
    ASSERT_TRUE(a->send(station, 1, "at-15001"));
    ASSERT_TRUE(waitUntil([&] { return fresh.receivedData().contains("at-15001"); }));
    EXPECT_EQ(caseData(stale), QList<QByteArray>{"at-15000"});
    EXPECT_FALSE(Access::portLastSeen(link).contains(stale.port()));
}

TEST_F(LinkBridge, WithoutAnActiveBoardNothingGoesOutButThePortIsNoted) {
    QSignalSpy signalled(&link, &OrvixLink::controlDatagramReceived);
    BridgeClient client;
    client.send("early", bridgePort);
    link.sendControl("not-sent");
    ASSERT_TRUE(waitUntil([&] { return Access::portLastSeen(link).contains(client.port()); }));
    ASSERT_TRUE(a->send(station, 1, "unheard"));
    ASSERT_TRUE(waitUntil([&] {
        for (const QList<QVariant>& s : signalled)
            if (s[1].toByteArray() == "unheard") return true;
        return false;
    }));

    // A board chosen within 15 s answers the noted port.
    link.setActivePeer(a->id);
    ASSERT_TRUE(a->send(station, 1, "heard"));
    ASSERT_TRUE(waitUntil([&] { return client.receivedData().contains("heard"); }));
    EXPECT_EQ(caseData(client), QList<QByteArray>{"heard"});
    client.send("marker", bridgePort);
    ASSERT_TRUE(waitUntil([&] { return contains(textsFrom(*a, station), "marker"); }));
    EXPECT_FALSE(contains(textsFrom(*a, station), "early"));
    EXPECT_FALSE(contains(textsFrom(*a, station), "not-sent"));
    EXPECT_FALSE(contains(textsFrom(*b, station), "early"));
}

// An IPv4 address of this machine off the loopback: the first there is,
// else one on an interface made for the case (a test's network
// namespace often has only the loopback) and removed with it.
class OutsideAddress {
public:
    OutsideAddress() {
        for (const QHostAddress& address : QNetworkInterface::allAddresses())
            if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback()) address_ = address;
        if (!address_.isNull()) return;
        name_ = QStringLiteral("tvxout%1").arg(getpid() % 100000);
        const QString peer = name_ + QLatin1Char('p');
        // A veth pair where the kernel has no dummy driver; both ends stay
        // here, the address on one.
        if (run({"ip", "link", "add", name_, "type", "dummy"}) != 0 &&
            (run({"ip", "link", "add", name_, "type", "veth", "peer", "name", peer}) != 0 ||
             run({"ip", "link", "set", peer, "up"}) != 0)) {
            name_.clear();
            return;
        }
        if (run({"ip", "addr", "add", "198.18.77.1/32", "dev", name_}) == 0 &&
            run({"ip", "link", "set", name_, "up"}) == 0)
            address_ = QHostAddress(QStringLiteral("198.18.77.1"));
    }
    ~OutsideAddress() {
        if (!name_.isEmpty()) run({"ip", "link", "del", name_});
    }
    const QHostAddress& address() const { return address_; }

private:
    static int run(const QStringList& argv) {
        QProcess p;
        p.start(argv.front(), argv.mid(1));
        if (!p.waitForFinished(kWaitMs)) return -1;
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    QHostAddress address_;
    QString name_;
};

// The bridge serves the station's clients on 127.0.0.1 only: a datagram
// from another address of this machine, even from a registered port's
// number, is neither carried nor noted.
TEST_F(LinkBridge, IgnoresSendersOffTheLoopback) {
    OutsideAddress outside;
    if (outside.address().isNull()) ORVIX_SKIP_OR_FAIL("no IPv4 address off the loopback, and none could be made");
    link.setActivePeer(a->id);
    BridgeClient local;
    QUdpSocket foreign;
    ASSERT_TRUE(foreign.bind(outside.address(), local.port()));
    // This system must deliver such a datagram at all for the case to mean
    // anything.
    QUdpSocket probe;
    ASSERT_TRUE(probe.bind(QHostAddress(QHostAddress::LocalHost), 0));
    foreign.writeDatagram("probe", QHostAddress(QHostAddress::LocalHost), probe.localPort());
    ASSERT_TRUE(waitUntil([&] { return probe.hasPendingDatagrams(); }))
        << "datagrams from " << outside.address().toString().toStdString() << " do not reach 127.0.0.1";
    ASSERT_EQ(probe.receiveDatagram().senderAddress(), outside.address());
    ASSERT_GT(foreign.writeDatagram("foreign", QHostAddress(QHostAddress::LocalHost), bridgePort), 0);
    local.send("marker", bridgePort);
    ASSERT_TRUE(waitUntil([&] { return contains(textsFrom(*a, station), "marker"); }));
    EXPECT_FALSE(contains(textsFrom(*a, station), "foreign"));
    EXPECT_TRUE(Access::portLastSeen(link).contains(local.port()));
    ASSERT_TRUE(a->send(station, 1, "reply"));
    ASSERT_TRUE(waitUntil([&] { return caseData(local).contains("reply"); }));
    EXPECT_FALSE(foreign.hasPendingDatagrams());
}

}  // namespace
}  // namespace tarvex::test
