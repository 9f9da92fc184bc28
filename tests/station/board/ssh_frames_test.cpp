/*
 * Pins the SSH tunnel frame format from both sides: the writers are compared with bytes written
 * out by hand, and the parser must give back the fields the writers were handed. A frame opens
 * with a kind byte and a big-endian 32-bit id; most kinds add a 32-bit number, and some a window
 * or payload. Damaged and unknown input is covered by the result code together with how much of
 * the head is still reported. The cases are tables, so a failure prints the name of its row.
 */
#include "station/board/ssh_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvix {
namespace {

// Spaces may stand only between whole bytes: "0 1" would be read as the pair "0 " and give 0
// without an error. A lone last digit is dropped, and a pair that starts with a non-hex letter
// makes stoi throw.
Bytes hex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') { ++i; continue; }
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

struct Golden {
    const char* name;
    Bytes frame;
    const char* wire;
};

// The exchange of one channel as both ends put it on the wire.
TEST(SshFrames, WritersProduceTheWireBytes) {
    const Bytes three = {'a', 'b', 'c'};
    // 262144 is 0x00040000, hence the window bytes 00 04 00 00. The row with big ids has different
    // bytes in each place and high bits set, so a swapped byte order or a sign extension would
    // show.
    const std::vector<Golden> cases = {
        {"open", sshOpenFrame(1), "01 00000001 00000000"},
        {"openok", sshOpenOkFrame(1, 1, 262144), "02 00000001 00000001 00040000"},
        {"ack", sshAckFrame(1, 0, 262144), "05 00000001 00000000 00040000"},
        {"data", sshDataFrame(1, 1, three.data(), three.size()), "04 00000001 00000001 616263"},
        {"empty data", sshDataFrame(7, 9, nullptr, 0), "04 00000007 00000009"},
        {"fin", sshFinFrame(1, 1), "06 00000001 00000001"},
        {"rst", sshRstFrame(1), "07 00000001 00"},
        {"ping", sshPingFrame(0xfffffffe), "08 fffffffe"},
        {"big ids", sshAckFrame(0x01020304, 0xa0b0c0d0, 0xffffffff),
         "05 01020304 a0b0c0d0 ffffffff"},
    };
    for (const Golden& c : cases) EXPECT_EQ(c.frame, hex(c.wire)) << c.name;
}

TEST(SshFrames, DatagramStartsWithTheStreamByte) {
    EXPECT_EQ(sshDatagram(sshPingFrame(3)), hex("04 08 00000003"));
}

TEST(SshFrames, DataFrameNeverCarriesMoreThanOneChunk) {
    const Bytes big(sshChunk + 50, 0x5a);
    // The 50 bytes above the limit are cut without an error, so a caller with more data has to
    // split it into frames itself.
    const Bytes frame = sshDataFrame(1, 2, big.data(), big.size());
    EXPECT_EQ(frame.size(), sshDataHeaderSize + sshChunk);
}

// What the parser should report for a frame; number, window and payload are 0 for the kinds that
// do not carry them.
struct RoundTrip {
    const char* name;
    Bytes frame;
    std::uint8_t kind;
    std::uint32_t id;
    std::uint32_t number;
    std::uint32_t window;
    std::size_t payload;
};

TEST(SshFrames, ReaderReturnsWhatTheWritersPut) {
    const Bytes chunk(sshChunk, 0x11);
    const std::vector<RoundTrip> cases = {
        {"open", sshOpenFrame(5), sshOpen, 5, 0, 0, 0},
        {"openok", sshOpenOkFrame(6, 1, 4096), sshOpenOk, 6, 1, 4096, 0},
        {"data", sshDataFrame(7, 42, chunk.data(), chunk.size()), sshData, 7, 42, 0, sshChunk},
        {"ack", sshAckFrame(8, 99, 0), sshAck, 8, 99, 0, 0},
        {"fin", sshFinFrame(9, 3), sshFin, 9, 3, 0, 0},
        {"rst", sshRstFrame(10), sshRst, 10, 0, 0, 0},
        {"ping", sshPingFrame(11), sshPing, 11, 0, 0, 0},
    };
    for (const RoundTrip& c : cases) {
        // Fresh for each row, so that a field left from the row before cannot pass for a parsed
        // one.
        SshFrame f;
        ASSERT_EQ(parseSshFrame(c.frame.data(), c.frame.size(), f), SshParse::Ok) << c.name;
        EXPECT_EQ(f.kind, c.kind) << c.name;
        EXPECT_EQ(f.id, c.id) << c.name;
        EXPECT_EQ(f.number, c.number) << c.name;
        EXPECT_EQ(f.window, c.window) << c.name;
        EXPECT_EQ(f.payloadLength, c.payload) << c.name;
        if (c.payload > 0) {
            // The payload points into the parsed buffer and is not a copy, so it is valid only as
            // long as that buffer.
            EXPECT_EQ(f.payload, c.frame.data() + sshDataHeaderSize) << c.name;
        }
    }
}

struct BadFrame {
    const char* name;
    Bytes bytes;
    SshParse result;
    std::uint8_t kind;
    std::uint32_t id;
};

// Below five bytes the head is incomplete, and kind and id stay 0. From five bytes on both are
// reported even when the frame is refused: "ack of 12" is one byte short of 1 + 4 + 4 + 4 = 13,
// yet still names id 2.
TEST(SshFrames, ShortAndForeignFramesAreNamedNotRead) {
    const std::vector<BadFrame> cases = {
        {"empty", {}, SshParse::TooShort, 0, 0},
        {"four bytes", hex("04 000000"), SshParse::TooShort, 0, 0},
        {"data of 8", hex("04 00000001 000000"), SshParse::Truncated, sshData, 1},
        {"ack of 12", hex("05 00000002 00000001 000400"), SshParse::Truncated, sshAck, 2},
        {"openok of 12", hex("02 00000002 00000001 000400"), SshParse::Truncated, sshOpenOk, 2},
        {"fin of 8", hex("06 00000003 000000"), SshParse::Truncated, sshFin, 3},
        {"open of 5", hex("01 00000003"), SshParse::Truncated, sshOpen, 3},
        {"kind 0", hex("00 00000004"), SshParse::Foreign, 0, 4},
        {"kind 3", hex("03 00000005 00000000"), SshParse::Foreign, 3, 5},
        {"kind 9", hex("09 00000006"), SshParse::Foreign, 9, 6},
        {"kind 255", hex("ff 00000007"), SshParse::Foreign, 255, 7},
    };
    for (const BadFrame& c : cases) {
        SshFrame f;
        EXPECT_EQ(parseSshFrame(c.bytes.data(), c.bytes.size(), f), c.result) << c.name;
        EXPECT_EQ(f.kind, c.kind) << c.name;
        EXPECT_EQ(f.id, c.id) << c.name;
    }
}

TEST(SshFrames, RstAndPingNeedOnlyTheirHead) {
    SshFrame f;
    // One byte less than sshRstFrame writes: the parser does not insist on the trailing byte.
    const Bytes rst5 = hex("07 00000001");
    EXPECT_EQ(parseSshFrame(rst5.data(), rst5.size(), f), SshParse::Ok);
    // Exactly the data header, 1 + 4 + 4 bytes, which is a valid chunk with no payload.
    const Bytes dataOf9 = hex("04 00000001 00000000");
    ASSERT_EQ(parseSshFrame(dataOf9.data(), dataOf9.size(), f), SshParse::Ok);
    EXPECT_EQ(f.payloadLength, 0u);
}

TEST(SshFrames, KindsAreExactlyTheSeven) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int code = 0; code < 256; ++code) {
        const bool kind = code == 1 || code == 2 || (code >= 4 && code <= 8);
        EXPECT_EQ(isSshKind(static_cast<std::uint8_t>(code)), kind) << code;
    }
}

}  // namespace
}  // namespace orvix
