// The link's lines that trace single datagrams, written only with verbose
// diagnostics. The switch is read once per process, so this program turns
// it on before anything can read it.
#include <cstdlib>

#include "station/base/log_categories.h"
#include "tests/station/link/link_fixture.h"

namespace tarvex::test {
namespace {

// Static initialization runs before the test body, so the variable is set before the fixture
// builds its link. The last argument makes setenv replace a value inherited from the shell.
const bool kVerboseOn = [] {
    setenv("TARVEX_VERBOSE", "1", 1);
    return true;
}();

QString hexId(quint64 id) { return QString::number(id, 16); }

TEST_F(LinkFixture, VerboseLinesTraceEachDatagram) {
    ASSERT_TRUE(kVerboseOn && diagVerbose());
    startCoordinator();
    ASSERT_TRUE(startLink());
    LinkBoard& board = addBoard("verbose-board", "Verbose");
    ASSERT_TRUE(reach(board));

    BridgeClient client;
    const QString from = QStringLiteral("from 127.0.0.1:%1").arg(client.port());
    client.send("abc", bridgePort);
    // With no active board yet the datagram is still logged as received, then skipped for want of
    // a target.
    ASSERT_TRUE(waitUntil([&] { return logHas("ctl SKIP: engine=1 target=0"); }));
    EXPECT_TRUE(logHas("ctl IN 3B " + from));

    link.setActivePeer(board.id);
    client.send("abcd", bridgePort);
    // The client sent four bytes and five go out: one byte is added on the way to the board.
    ASSERT_TRUE(waitUntil([&] { return logHas("dgram SENT 5B to " + hexId(board.id)); }));
    EXPECT_TRUE(logHas("ctl IN 4B " + from));

    link.sendControl("GETS");
    EXPECT_TRUE(logHas("ctl OUT \"GETS\" to " + hexId(board.id)));

    const quint64 other = board.id + 1;
    // The first byte is the stream number and is not counted, so three bytes are logged as stream
    // 3 with 2B.
    Access::deliver(link, board.id, QByteArray("\x03xy", 3));
    EXPECT_TRUE(logHas("engine IN stream=3 2B from " + hexId(board.id)));
    // Both video deliveries carry the same 12 bytes and differ only in the sender, so the active
    // board alone decides between DROP and OUT.
    Access::deliver(link, other, QByteArray(1, char(2)) + QByteArray(12, 'v'));
    EXPECT_TRUE(logHas(QStringLiteral("video DROP from %1 (active %2)").arg(hexId(other), hexId(board.id))));
    Access::deliver(link, board.id, QByteArray(1, char(2)) + QByteArray(12, 'v'));
    EXPECT_TRUE(logHas(QStringLiteral("video OUT 12B to 127.0.0.1:%1").arg(videoSink.localPort())));
}

}  // namespace
}  // namespace tarvex::test
