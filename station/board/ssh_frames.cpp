/*
 * Builds and reads the SSH channel frames as plain byte strings, with multi-byte numbers in
 * big-endian order. Every writer starts from one shared prefix of kind and channel id and appends
 * its own fields behind it. The reader goes the other way: it checks the length twice, first for
 * that prefix and then for the kind's own size, before it reads fields at fixed offsets. No state
 * is kept between calls. The stream byte is put on only by the datagram wrapper, so the reader
 * expects it to be gone already.
 */
#include "station/board/ssh_frames.h"

#include <algorithm>

namespace orvix {
namespace {

// The highest byte goes first: 0x01020304 is written as 01 02 03 04. getU32 must keep the same
// order.
void putU32(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

std::uint32_t getU32(const std::uint8_t* p) {
    // Each byte is widened to 32 unsigned bits before its shift; left as a promoted int, a byte of
    // 0x80 or more shifted by 24 would not fit.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
           (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

Bytes head(std::uint8_t kind, std::uint32_t id, std::size_t reserve) {
    Bytes out;
    out.reserve(reserve);
    out.push_back(kind);
    putU32(out, id);
    return out;
}

Bytes numbered(std::uint8_t kind, std::uint32_t id, std::uint32_t number) {
    Bytes out = head(kind, id, 9);
    putU32(out, number);
    return out;
}

Bytes windowed(std::uint8_t kind, std::uint32_t id, std::uint32_t ack, std::uint32_t window) {
    Bytes out = head(kind, id, 13);
    putU32(out, ack);
    putU32(out, window);
    return out;
}

}  // namespace

std::int64_t sshSendRoom(std::uint32_t window, std::int64_t inFlight) {
    // The result is signed because a window can shrink below what is already in flight: window
    // 1000 with 1500 in flight gives -500. With window 300000 and 262000 in flight, the cap of
    // 262144 leaves 144.
    return std::min<std::int64_t>(window, sshBuf) - inFlight;
}

bool isSshKind(std::uint8_t code) { return sshMinSize(code) != 0; }

std::size_t sshMinSize(std::uint8_t kind) {
    switch (kind) {
        case sshOpen: return sshOpenSize;
        case sshOpenOk: return sshOpenOkSize;
        case sshData: return sshDataHeaderSize;
        case sshAck: return sshAckSize;
        case sshFin: return sshFinSize;
        // The reader accepts a Rst of 5 bytes, although sshRstFrame writes 6.
        case sshRst: return sshHeaderSize;
        case sshPing: return sshPingSize;
        default: return 0;
    }
}

Bytes sshOpenFrame(std::uint32_t id) { return numbered(sshOpen, id, 0); }

Bytes sshOpenOkFrame(std::uint32_t id, std::uint32_t ack, std::uint32_t window) {
    return windowed(sshOpenOk, id, ack, window);
}

Bytes sshDataFrame(std::uint32_t id, std::uint32_t seq, const std::uint8_t* payload,
                   std::size_t length) {
    // Bytes beyond the chunk are dropped without notice, so a caller has to advance its sequence
    // by at most sshChunk.
    length = std::min(length, sshChunk);
    Bytes out = head(sshData, id, sshDataHeaderSize + length);
    putU32(out, seq);
    if (length > 0) out.insert(out.end(), payload, payload + length);
    return out;
}

Bytes sshAckFrame(std::uint32_t id, std::uint32_t ack, std::uint32_t window) {
    return windowed(sshAck, id, ack, window);
}

Bytes sshFinFrame(std::uint32_t id, std::uint32_t seq) { return numbered(sshFin, id, seq); }

Bytes sshRstFrame(std::uint32_t id) {
    Bytes out = head(sshRst, id, sshRstSize);
    out.push_back(0);
    return out;
}

Bytes sshPingFrame(std::uint32_t id) { return head(sshPing, id, sshPingSize); }

Bytes sshDatagram(const Bytes& frame) {
    Bytes out;
    out.reserve(frame.size() + 1);
    out.push_back(sshStream);
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

SshParse parseSshFrame(const std::uint8_t* data, std::size_t length, SshFrame& frame) {
    // Clearing first keeps the fields of an earlier frame from surviving in a reused struct when
    // an early return follows.
    frame = SshFrame{};
    if (data == nullptr || length < sshHeaderSize) return SshParse::TooShort;
    frame.kind = data[0];
    frame.id = getU32(data + 1);
    const std::size_t need = sshMinSize(frame.kind);
    if (need == 0) return SshParse::Foreign;
    if (length < need) return SshParse::Truncated;
    switch (frame.kind) {
        case sshOpen:
        case sshFin:
            frame.number = getU32(data + 5);
            break;
        case sshData:
            frame.number = getU32(data + 5);
            frame.payload = data + sshDataHeaderSize;
            // This cannot wrap below zero, since the size check above guarantees at least 9 bytes;
            // a frame of 1209 bytes gives 1200 of payload. No upper limit is applied here.
            frame.payloadLength = length - sshDataHeaderSize;
            break;
        case sshOpenOk:
        case sshAck:
            frame.number = getU32(data + 5);
            frame.window = getU32(data + 9);
            break;
        default:
            break;
    }
    return SshParse::Ok;
}

}  // namespace orvix
