// The soak's proxy tally against the library's own receiver: datagrams
// sealed by a real Session, sent on in a chosen order, and opened in that
// order by a real Session keyed alike. What the tally calls pushed out of
// the replay window or a second copy is exactly what the receiver refuses.
#include "tests/reliability/station_soak/proxy_tally.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "overlay/protocol/packet.h"
#include "overlay/protocol/session.h"

namespace orvix::test {
namespace {

constexpr std::uint32_t kNetwork = 0x5450849b;
constexpr std::uint64_t kStation = 0x020000000001;
constexpr std::uint64_t kBoard = 0x020000000002;
constexpr std::size_t kRcText = 33;    // the stream byte and a 32-byte RC packet
constexpr std::size_t kSshText = 1210;  // the stream byte and a full SSH data frame
const std::size_t kRcSealed = kRcText + GcmTagSize;

// One direction of a station's session with a board: it seals datagrams
// with consecutive Seq, and opens them again as the board would.
class Wire {
public:
    explicit Wire(std::uint64_t board = kBoard, std::uint8_t keyByte = 0x42) : board_(board) {
        const Bytes key(32, keyByte);
        EXPECT_TRUE(tx_.init(key));
        EXPECT_TRUE(rx_.init(key));
    }
    // The whole datagram as the proxy sees it.
    Bytes seal(std::size_t textLength, std::uint8_t type = TypeDatagram) {
        Header h = newHeader(type, kNetwork, kStation, board_);
        const Bytes text(textLength, 0x5A);
        return buildPacket(h, tx_.encrypt(h, text.data(), text.size()));
    }
    // True when the board's session opens it.
    bool open(const Bytes& datagram) {
        Packet p;
        Bytes plain;
        return parsePacket(datagram.data(), datagram.size(), p) &&
               rx_.decrypt(p.Header, p.Payload.data(), p.Payload.size(), plain);
    }

private:
    std::uint64_t board_;
    Session tx_, rx_;
};

// The proxy's two reports of one datagram toward the board: judged (and
// kept) on arrival, then sent on.
void judged(ProxyTally& tally, const Bytes& d, ProxyVerdict verdict = {}) {
    tally.observer()(ProxyDirection::toPeer, d.data(), d.size(), verdict);
}
void sentOn(ProxyTally& tally, const Bytes& d, bool copy = false) {
    tally.forwardObserver()(ProxyDirection::toPeer, d.data(), d.size(), copy);
}

struct HeldCase {
    const char* name;
    unsigned newerBefore;  // datagrams sealed after the RC one that the proxy sends on before it
    bool twice;       // the RC datagram is duplicated
    int opened;       // of the RC datagram's copies, what the board opens
    int pushedOut;
    int copies;
};

class HeldRc : public ::testing::TestWithParam<HeldCase> {};

// One RC datagram among SSH ones, held back behind a number of newer ones:
// the window's edge is exactly where the receiver's is.
TEST_P(HeldRc, IsPushedOutExactlyWhereTheReceiverRefusesIt) {
    const HeldCase c = GetParam();
    Wire wire;
    ProxyTally tally;
    const Bytes before = wire.seal(kSshText);
    const Bytes rc = wire.seal(kRcText);
    std::vector<Bytes> newer;
    for (unsigned i = 0; i < c.newerBefore; ++i) newer.push_back(wire.seal(kSshText));

    std::vector<std::pair<Bytes, bool>> order{{before, false}};
    for (const Bytes& d : newer) order.emplace_back(d, false);
    order.emplace_back(rc, false);
    if (c.twice) order.emplace_back(rc, true);
    int opened = 0;
    for (const auto& [d, copy] : order) {
        const bool isRc = d.size() == HeaderSize + kRcSealed;
        if (!copy) judged(tally, d, ProxyVerdict{false, isRc && c.newerBefore > 0, isRc && c.twice, false});
        sentOn(tally, d, copy);
        const bool open = wire.open(d);
        if (isRc) opened += open;
        else EXPECT_TRUE(open) << "every SSH datagram is new to the window";
    }

    const SizeTally t = tally.of(kRcSealed);
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(t.seen, 1u);
    EXPECT_EQ(t.reordered, c.newerBefore > 0 ? 1u : 0u);
    EXPECT_EQ(t.forwarded, 1u);
    EXPECT_EQ(t.pushedOut, static_cast<std::uint64_t>(c.pushedOut));
    EXPECT_EQ(t.copies, static_cast<std::uint64_t>(c.copies));
    EXPECT_EQ(tally.of(kSshText + GcmTagSize).pushedOut, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Window, HeldRc,
    ::testing::Values(HeldCase{"InOrder", 0, false, 1, 0, 0},
                      HeldCase{"BehindOneLessThanTheWindow", SessionReplayWindow - 1, false, 1, 0, 0},
                      HeldCase{"BehindTheWindow", SessionReplayWindow, false, 0, 1, 0},
                      HeldCase{"FarBehindTheWindow", 3 * SessionReplayWindow, false, 0, 1, 0},
                      HeldCase{"SentTwice", 0, true, 1, 0, 1},
                      HeldCase{"SentTwiceJustInTheWindow", SessionReplayWindow - 1, true, 1, 0, 1},
                      HeldCase{"SentTwiceBehindTheWindow", SessionReplayWindow, true, 0, 1, 1}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

// Each board's window follows its own Seq; the board's own datagrams (the
// other way) and the station's other packet types do not move it.
TEST(ProxyTally, OnlyTheStationsDatagramsToTheSameBoardMoveItsWindow) {
    Wire toA(kBoard, 0x42), toB(kBoard + 1, 0x43);
    ProxyTally tally;
    const Bytes rcB = toB.seal(kRcText);
    for (int i = 0; i < 2 * static_cast<int>(SessionReplayWindow); ++i) sentOn(tally, toA.seal(kSshText));
    for (int i = 0; i < 2 * static_cast<int>(SessionReplayWindow); ++i) {
        const Bytes d = toB.seal(kSshText, TypeData);
        tally.forwardObserver()(ProxyDirection::toTarget, d.data(), d.size(), false);
        sentOn(tally, d);
    }
    sentOn(tally, rcB);
    EXPECT_EQ(tally.of(kRcSealed).forwarded, 1u);
    EXPECT_EQ(tally.of(kRcSealed).pushedOut, 0u);
    EXPECT_TRUE(toB.open(rcB));
    const SizeTally all = tally.all();
    EXPECT_EQ(all.forwarded, 2 * SessionReplayWindow + 1) << "the Data packets are not the station's datagrams";
}

// A long mixed run through a simulated proxy (holds and delays of up to
// three windows' width, second copies, losses): the tally's count matches
// the receiver's refusals to the packet, for RC and for all lengths.
TEST(ProxyTally, CountsExactlyWhatTheReceiverRefusesOverALongImpairedRun) {
    Wire wire;
    ProxyTally tally;
    std::mt19937 rnd(23);
    struct Planned {
        Bytes d;
        double at;
        bool copy;
    };
    std::vector<Planned> plan;
    std::uint64_t rcSent = 0, rcLost = 0;
    for (int i = 0; i < 20000; ++i) {
        const bool isRc = i % 4 == 0;
        Bytes d = wire.seal(isRc ? kRcText : kSshText);
        rcSent += isRc;
        ProxyVerdict v;
        v.lost = rnd() % 100 < 2;
        v.delayed = !v.lost && rnd() % 100 < 5;
        v.duplicated = !v.lost && rnd() % 100 < 2;
        judged(tally, d, v);
        if (v.lost) {
            rcLost += isRc;
            continue;
        }
        const double at = i + (v.delayed ? rnd() % (3 * SessionReplayWindow) + 0.5 : 0.0);
        if (v.duplicated) plan.push_back({d, at + 0.1, true});
        plan.push_back({std::move(d), at, false});
    }
    std::stable_sort(plan.begin(), plan.end(), [](const Planned& a, const Planned& b) { return a.at < b.at; });

    std::uint64_t rcOpened = 0, rcRefused = 0, refused = 0;
    for (const Planned& p : plan) {
        sentOn(tally, p.d, p.copy);
        const bool open = wire.open(p.d);
        refused += !open;
        if (p.d.size() == HeaderSize + kRcSealed) {
            rcOpened += open;
            rcRefused += !open;
        }
    }

    const SizeTally rc = tally.of(kRcSealed);
    const SizeTally all = tally.all();
    EXPECT_EQ(rc.seen, rcSent);
    EXPECT_EQ(rc.lost, rcLost);
    EXPECT_EQ(rc.seen, rc.lost + rc.forwarded);
    EXPECT_EQ(rc.pushedOut + rc.copies, rcRefused);
    // The soak's equation: what is lost past the proxy's drops is what it pushed out.
    EXPECT_EQ(rcSent - rcLost - rcOpened, rc.pushedOut);
    EXPECT_EQ(all.pushedOut + all.copies, refused);
    EXPECT_GT(rc.pushedOut, 10u) << "the run pushes some out";
    EXPECT_GT(rc.copies, 10u);
}

}  // namespace
}  // namespace orvix::test
