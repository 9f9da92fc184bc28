// The SSH channel frames that carry one local SSH connection to a board's
// SSH service over overlay datagrams of stream 4: kinds, sizes, timers and
// the writer and reader of every frame. Shared by every program that opens
// channels and by the test board that answers them; standard library only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "overlay/protocol/bytes.h"

namespace orvix {

// Stream byte in front of every datagram that carries a frame.
inline constexpr std::uint8_t sshStream = 4;
// Most payload bytes in one Data frame.
inline constexpr std::size_t sshChunk = 1200;
// Window of an empty receiver, and the most a receiver queues.
inline constexpr std::uint32_t sshBuf = 262144;
// Retransmission interval, silence limit, keep-alive interval, Open limit.
inline constexpr std::chrono::milliseconds sshRTO{300};
inline constexpr std::chrono::milliseconds sshIdle{30000};
inline constexpr std::chrono::milliseconds sshPingI{10000};
inline constexpr std::chrono::milliseconds sshOpenTO{5000};
// Most live channels an opener keeps. Any local user can connect to an
// opener's loopback listener, and each channel holds descriptors (and the
// console's two threads); who gets a place under the cap is decided by
// ssh_admission.h.
inline constexpr std::size_t sshMaxChannels = 16;

// Frame kinds (byte 0 of a frame). 0, 3 and every code above 8 are no kinds.
inline constexpr std::uint8_t sshOpen = 1;
inline constexpr std::uint8_t sshOpenOk = 2;
inline constexpr std::uint8_t sshData = 4;
inline constexpr std::uint8_t sshAck = 5;
inline constexpr std::uint8_t sshFin = 6;
inline constexpr std::uint8_t sshRst = 7;
inline constexpr std::uint8_t sshPing = 8;

// Sizes: the kind and channel id every frame starts with, and each kind's
// whole frame (for Data, the frame without payload).
inline constexpr std::size_t sshHeaderSize = 5;
inline constexpr std::size_t sshOpenSize = 9;
inline constexpr std::size_t sshOpenOkSize = 13;
inline constexpr std::size_t sshDataHeaderSize = 9;
inline constexpr std::size_t sshAckSize = 13;
inline constexpr std::size_t sshFinSize = 9;
inline constexpr std::size_t sshRstSize = 6;
inline constexpr std::size_t sshPingSize = 5;

// The payload bytes an opener may still put in flight: the board's window,
// taken only up to sshBuf, minus the bytes in flight; 0 or less when
// nothing more fits. What is sent stays held for resending until it is
// acknowledged, so a board that announces more than sshBuf and never
// acknowledges must not make the held bytes, and each round of resends,
// grow with the upload.
std::int64_t sshSendRoom(std::uint32_t window, std::int64_t inFlight);

// True for the codes 1, 2 and 4 to 8.
bool isSshKind(std::uint8_t code);

// The fewest bytes a frame of this kind must have to be read: 9 for Open,
// Data and Fin, 13 for OpenOk and Ack, 5 for Rst and Ping (a Rst's last byte
// is never read); 0 for a code that is no kind.
std::size_t sshMinSize(std::uint8_t kind);

// Frame writers; each returns the whole frame without the stream byte.
Bytes sshOpenFrame(std::uint32_t id);
Bytes sshOpenOkFrame(std::uint32_t id, std::uint32_t ack, std::uint32_t window);
// At most sshChunk payload bytes are taken; the caller cuts larger runs.
Bytes sshDataFrame(std::uint32_t id, std::uint32_t seq, const std::uint8_t* payload,
                   std::size_t length);
Bytes sshAckFrame(std::uint32_t id, std::uint32_t ack, std::uint32_t window);
Bytes sshFinFrame(std::uint32_t id, std::uint32_t seq);
Bytes sshRstFrame(std::uint32_t id);
Bytes sshPingFrame(std::uint32_t id);

// The datagram that carries a frame: the stream byte, then the frame.
Bytes sshDatagram(const Bytes& frame);

// One frame as read. `number` is the seq of Open, Data and Fin and the ack
// of OpenOk and Ack; `window` belongs to OpenOk and Ack. `payload` points
// into the caller's buffer and is valid as long as that buffer.
struct SshFrame {
    std::uint8_t kind = 0;
    std::uint32_t id = 0;
    std::uint32_t number = 0;
    std::uint32_t window = 0;
    const std::uint8_t* payload = nullptr;
    std::size_t payloadLength = 0;
};

// What the reader made of a frame.
enum class SshParse {
    Ok,        // a known kind with all its fields
    TooShort,  // under 5 bytes: nothing was read
    Foreign,   // a code that is no kind; kind and id are set
    Truncated  // a known kind shorter than its size; kind and id are set
};

// Reads one frame (the bytes after the stream byte). Never reads past
// `length`; a Data frame's payload is every byte after its 9-byte head.
SshParse parseSshFrame(const std::uint8_t* data, std::size_t length, SshFrame& frame);

}  // namespace orvix
