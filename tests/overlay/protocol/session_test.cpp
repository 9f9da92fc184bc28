/*
 * Drives Session as both sender and receiver under one shared key. encrypt takes the next counter
 * value as Seq, writes Seq and PayloadLen into the caller's header and returns the sealed payload;
 * decrypt rebuilds the nonce from that header, authenticates the header with the payload and
 * consults a replay window. Counter and window belong to the Session object: they move with it and
 * start again at init. Receivers here are usually fed from packets sealed beforehand, so order,
 * repeats and damage can be chosen freely.
 */
#include "overlay/protocol/session.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "overlay/protocol/aead.h"
#include "overlay/protocol/packet.h"
#include "tests/overlay/protocol/hex.h"

namespace orvix {
namespace {

using test::bytesOf;

const Bytes kKey(32, 0x42);

struct Sealed {
    Header header;
    Bytes payload;
};

// Seals `count` packets so that a receiver can be fed any Seq in any order.
std::vector<Sealed> sealPackets(std::size_t count) {
    Session sender;
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_TRUE(sender.init(kKey));
    std::vector<Sealed> packets;
    for (std::size_t i = 0; i < count; ++i) {
        Header h = newHeader(TypeDatagram, 0x5450849b, 0x020000000001, 0x020000000002);
        const Bytes text = bytesOf("packet " + std::to_string(i));
        Bytes payload = sender.encrypt(h, text.data(), text.size());
        // The counter starts at 0, so the packet at index i carries Seq i; ReplayWindow looks
        // packets up by that rule.
        EXPECT_EQ(h.Seq, i);
        // The header is copied after encrypt, which has by then filled in Seq and PayloadLen. A
        // copy taken earlier would not open.
        packets.push_back({h, std::move(payload)});
    }
    return packets;
}

TEST(Session, SealsWithCounterAndOpensWithTheSameKey) {
    Session tx, rx;
    ASSERT_TRUE(tx.init(kKey));
    ASSERT_TRUE(rx.init(kKey));
    // The nonce prefix comes from the key alone, so a receiver needs nothing but the key and the
    // Seq in the header to rebuild a nonce.
    EXPECT_EQ(tx.nonceFor(0), rx.nonceFor(0)) << "same key, same prefix";

    Header h = newHeader(TypeHeartbeat, 1, 2, 0);
    const Bytes text = bytesOf("heartbeat");
    const Bytes sealed = tx.encrypt(h, text.data(), text.size());
    EXPECT_EQ(h.Seq, 0u);
    EXPECT_EQ(h.PayloadLen, sealed.size());
    // Sealing adds a 16-byte tag and no padding, so 9 bytes of text become 25.
    EXPECT_EQ(sealed.size(), text.size() + 16);

    Bytes opened;
    EXPECT_TRUE(rx.decrypt(h, sealed.data(), sealed.size(), opened));
    EXPECT_EQ(opened, text);
    // One context serves both directions of the cipher.
    EXPECT_TRUE(tx.decrypt(h, sealed.data(), sealed.size(), opened));

    Header empty = newHeader(TypeBye, 1, 2, 0);
    // A null pointer is accepted when the length is 0; the result is just the tag, and the packet
    // still uses up a Seq.
    const Bytes tagOnly = tx.encrypt(empty, nullptr, 0);
    EXPECT_EQ(empty.Seq, 1u);
    EXPECT_EQ(tagOnly.size(), 16u);
    EXPECT_EQ(empty.PayloadLen, 16);
    EXPECT_TRUE(rx.decrypt(empty, tagOnly.data(), tagOnly.size(), opened));
    EXPECT_TRUE(opened.empty());

    Session other;
    ASSERT_TRUE(other.init(Bytes(32, 0x43)));
    EXPECT_NE(other.nonceFor(0), tx.nonceFor(0));
    // A nonce has 12 bytes: the 4-byte prefix, then Seq with its highest byte first.
    const auto nonce = tx.nonceFor(0x0102030405060708ull);
    EXPECT_EQ(std::vector<std::uint8_t>(nonce.begin() + 4, nonce.end()),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// A peer that has only the key, the header and the payload opens the
// packet: nonce = prefix | Seq, additional data = the marshalled header.
TEST(Session, WireFormIsTheMarshalledHeader) {
    Session tx, rx;
    ASSERT_TRUE(tx.init(kKey));
    ASSERT_TRUE(rx.init(kKey));
    Header h = newHeader(TypeData, 0x89abcdefu, 0x0102030405060708ull, 0x1112131415161718ull);
    // Flags and Reserved get non-zero values so that leaving either out of the additional data
    // would make the open below fail.
    h.Flags = 0x21;
    h.Reserved = 0x43;
    const Bytes text = bytesOf("tunnel packet");
    // Uses up Seq 0, 1 and 2, so the packet under test carries a non-zero Seq. encrypt overwrites
    // Seq in the reused header each time.
    for (int i = 0; i < 3; ++i) tx.encrypt(h, text.data(), text.size());
    const Bytes sealed = tx.encrypt(h, text.data(), text.size());
    ASSERT_EQ(h.Seq, 3u);
    const auto nonce = tx.nonceFor(h.Seq);
    const Bytes nonceBytes(nonce.begin(), nonce.end());
    // Must come after encrypt: the additional data includes the Seq and PayloadLen that encrypt
    // wrote.
    const Bytes aad = marshalHeader(h);
    Bytes opened;
    ASSERT_TRUE(openAead(kKey, nonceBytes, aad.data(), aad.size(), sealed.data(), sealed.size(), opened));
    EXPECT_EQ(opened, text);

    // And the other way: a packet sealed from the marshalled header opens
    // in the Session.
    Header theirs = h;
    // Only Seq changes. The copied PayloadLen stays right because the same 13-byte text is sealed
    // again, giving 29 bytes.
    theirs.Seq = 0x0a0b0c0d0e0f1011ull;
    const auto theirNonce = rx.nonceFor(theirs.Seq);
    const Bytes theirAad = marshalHeader(theirs);
    const Bytes theirSealed = sealAead(kKey, Bytes(theirNonce.begin(), theirNonce.end()),
                                       theirAad.data(), theirAad.size(), text.data(), text.size());
    EXPECT_TRUE(rx.decrypt(theirs, theirSealed.data(), theirSealed.size(), opened));
    EXPECT_EQ(opened, text);
}

// One packet offered to the receiver: whether its payload is damaged first, whether decrypt must
// return true, and what it must store in the replay flag. A forged packet is refused with the flag
// false, a repeated or too old one with it true.
struct Step {
    std::uint64_t seq;
    bool forged;
    bool accepted;
    bool replay;
};

struct WindowCase {
    const char* name;
    std::vector<Step> steps;
};

TEST(Session, ReplayWindow) {
    // 201 packets give Seq 0 to 200, the highest number used in the cases.
    const std::vector<Sealed> packets = sealPackets(201);
    // The window reaches 63 behind the highest accepted Seq. After 100, Seq 37 is still taken
    // once, while 36 is 64 behind and refused even though it was never seen. After a jump to 200,
    // Seq 199 is new but 100 is out of reach. In the last case a forged 200 that moved the window
    // would leave 11 and 9 too old, and the genuine 200 would count as a repeat.
    const WindowCase cases[] = {
        {"in order", {{0, false, true, false}, {1, false, true, false}, {2, false, true, false}}},
        {"duplicate", {{5, false, true, false}, {5, false, false, true}}},
        {"seq 0 once", {{0, false, true, false}, {0, false, false, true}}},
        {"inside the window",
         {{5, false, true, false}, {0, false, true, false}, {1, false, true, false},
          {2, false, true, false}, {3, false, true, false}, {4, false, true, false}}},
        {"exactly at the edge",
         {{100, false, true, false}, {37, false, true, false}, {37, false, false, true}}},
        {"too old", {{100, false, true, false}, {36, false, false, true}}},
        {"big jump",
         {{100, false, true, false}, {200, false, true, false}, {199, false, true, false},
          {100, false, false, true}}},
        {"forged packet does not move the window",
         {{10, false, true, false}, {200, true, false, false}, {11, false, true, false},
          {9, false, true, false}, {200, false, true, false}}},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        Session rx;
        ASSERT_TRUE(rx.init(kKey));
        for (const Step& step : c.steps) {
            SCOPED_TRACE("seq " + std::to_string(step.seq));
            const Sealed& p = packets.at(step.seq);
            Bytes payload = p.payload;
            if (step.forged) payload.back() ^= 0x01;
            Bytes opened = bytesOf("previous");
            // Starting from the opposite value proves that decrypt sets the flag on success as
            // well as on refusal.
            bool replay = !step.replay;
            EXPECT_EQ(rx.decrypt(p.header, payload.data(), payload.size(), opened, &replay),
                      step.accepted);
            EXPECT_EQ(replay, step.replay);
            if (step.accepted) {
                EXPECT_EQ(opened, bytesOf("packet " + std::to_string(step.seq)));
            }
            if (step.forged) {
                // A failed authentication empties the output, so neither old contents nor
                // unauthenticated text stay behind.
                EXPECT_TRUE(opened.empty());
            }
        }
    }
}

TEST(Session, EveryHeaderFieldIsAuthenticated) {
    const std::vector<Sealed> packets = sealPackets(1);
    // Each edit has to change the value that sealPackets put there, or the packet would rightly
    // open. Changing Seq alters the nonce as well as the additional data.
    const std::pair<const char*, std::function<void(Header&)>> edits[] = {
        {"Magic", [](Header& h) { h.Magic ^= 1; }},
        {"Version", [](Header& h) { h.Version = 4; }},
        {"Type", [](Header& h) { h.Type = TypeData; }},
        {"NetworkID", [](Header& h) { h.NetworkID ^= 0x80000000u; }},
        {"SrcID", [](Header& h) { h.SrcID ^= 1; }},
        {"DstID", [](Header& h) { h.DstID ^= 1ull << 40; }},
        {"Seq", [](Header& h) { h.Seq = 1; }},
        {"Flags", [](Header& h) { h.Flags = 1; }},
        {"Reserved", [](Header& h) { h.Reserved = 0x80; }},
    };
    for (const auto& [field, edit] : edits) {
        SCOPED_TRACE(field);
        Session rx;
        ASSERT_TRUE(rx.init(kKey));
        Header h = packets[0].header;
        edit(h);
        Bytes opened;
        // Preset to true because a failed authentication must be reported as something other than
        // a replay.
        bool replay = true;
        EXPECT_FALSE(rx.decrypt(h, packets[0].payload.data(), packets[0].payload.size(), opened, &replay));
        EXPECT_FALSE(replay);
        // The honest packet still opens: the failure left the window alone.
        EXPECT_TRUE(rx.decrypt(packets[0].header, packets[0].payload.data(), packets[0].payload.size(), opened));
    }
}

TEST(Session, FailedEncryptRollsTheCounterBack) {
    Session tx, rx;
    ASSERT_TRUE(tx.init(kKey));
    ASSERT_TRUE(rx.init(kKey));
    const Bytes small = bytesOf("first");
    Header h = newHeader(TypeDatagram, 1, 2, 3);
    ASSERT_FALSE(tx.encrypt(h, small.data(), small.size()).empty());

    // One byte more than PayloadLen can announce once the tag is added.
    const Bytes huge(SessionMaxPlaintext + 1, 0xee);
    Header big = newHeader(TypeDatagram, 1, 2, 3);
    EXPECT_TRUE(tx.encrypt(big, huge.data(), huge.size()).empty());
    EXPECT_EQ(big.Seq, 1u);
    EXPECT_EQ(big.PayloadLen, 0);

    Header next = newHeader(TypeDatagram, 1, 2, 3);
    const Bytes sealed = tx.encrypt(next, small.data(), small.size());
    // No ciphertext came out under Seq 1, so using it again repeats no nonce on the wire and
    // leaves no gap in the numbering.
    EXPECT_EQ(next.Seq, 1u) << "the refused packet's Seq is used again";

    const Bytes largest(SessionMaxPlaintext, 0xee);
    Header edge = newHeader(TypeDatagram, 1, 2, 3);
    const Bytes edgeSealed = tx.encrypt(edge, largest.data(), largest.size());
    EXPECT_EQ(edgeSealed.size(), MaxPayloadSize);
    Bytes opened;
    // rx has opened nothing before this packet, Seq 2; a receiver need not start at 0.
    EXPECT_TRUE(rx.decrypt(edge, edgeSealed.data(), edgeSealed.size(), opened));
}

TEST(Session, UnkeyedMovedAndResetSessionsRefuse) {
    Session s;
    // The key must be exactly 32 bytes; 31 leaves the session unkeyed.
    EXPECT_FALSE(s.init(Bytes(31, 1)));
    EXPECT_FALSE(s.keyed());
    Header h = newHeader(TypeDatagram, 1, 2, 3);
    h.Seq = 77;
    const Bytes text = bytesOf("x");
    EXPECT_TRUE(s.encrypt(h, text.data(), text.size()).empty());
    EXPECT_EQ(h.Seq, 77u) << "an unkeyed session leaves the header alone";
    EXPECT_EQ(h.PayloadLen, 0);

    ASSERT_TRUE(s.init(kKey));
    Header h0 = newHeader(TypeDatagram, 1, 2, 3);
    const Bytes sealed = s.encrypt(h0, text.data(), text.size());

    Session moved(std::move(s));
    EXPECT_FALSE(s.keyed());  // NOLINT(bugprone-use-after-move): moved-from state is specified
    EXPECT_TRUE(moved.keyed());
    Header h1 = newHeader(TypeDatagram, 1, 2, 3);
    moved.encrypt(h1, text.data(), text.size());
    EXPECT_EQ(h1.Seq, 1u) << "the counter moves with the session";

    Session assigned;
    assigned = std::move(moved);
    Bytes opened = bytesOf("previous");
    bool replay = true;
    // Without a key decrypt stops early: it clears the replay flag but leaves the output
    // untouched, unlike a failed authentication.
    EXPECT_FALSE(moved.decrypt(h0, sealed.data(), sealed.size(), opened, &replay));  // NOLINT
    EXPECT_FALSE(replay);
    EXPECT_EQ(opened, bytesOf("previous"));
    EXPECT_TRUE(assigned.decrypt(h0, sealed.data(), sealed.size(), opened));
    EXPECT_FALSE(assigned.decrypt(h0, sealed.data(), 15, opened, &replay)) << "shorter than a tag";

    assigned.reset();
    EXPECT_FALSE(assigned.keyed());
    EXPECT_FALSE(assigned.decrypt(h0, sealed.data(), sealed.size(), opened));

    // Re-keying restarts the counter and the window.
    ASSERT_TRUE(assigned.init(kKey));
    // This Seq 0 packet was already opened before the reset; it opens again because init gave the
    // session an empty window. With the same key the nonces repeat from Seq 0 too.
    EXPECT_TRUE(assigned.decrypt(h0, sealed.data(), sealed.size(), opened));
    Header again = newHeader(TypeDatagram, 1, 2, 3);
    assigned.encrypt(again, text.data(), text.size());
    EXPECT_EQ(again.Seq, 0u);
}

}  // namespace
}  // namespace orvix
