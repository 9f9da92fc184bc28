// One SSH channel frame as the console takes it from a board's stream-4
// datagram (the bytes after the stream byte). The reader must classify
// every frame by its kind and size, never reach past the frame, and give
// fields that the frame writers turn back into the frame's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "overlay/protocol/bytes.h"
#include "station/board/ssh_frames.h"

namespace {

using namespace orvix;

std::uint32_t bigEndian32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
           std::uint32_t{p[3]};
}

// The frame that the writers make from what the reader returned.
Bytes rewritten(const SshFrame& f) {
    switch (f.kind) {
        case sshOpen: {
            Bytes b = sshOpenFrame(f.id);
            // Open always carries seq 0; the reader reports the seq it found.
            for (int i = 0; i < 4; ++i)
                b[5 + i] = static_cast<std::uint8_t>(f.number >> (24 - 8 * i));
            return b;
        }
        case sshOpenOk: return sshOpenOkFrame(f.id, f.number, f.window);
        case sshData: return sshDataFrame(f.id, f.number, f.payload, f.payloadLength);
        case sshAck: return sshAckFrame(f.id, f.number, f.window);
        case sshFin: return sshFinFrame(f.id, f.number);
        case sshRst: return sshRstFrame(f.id);
        case sshPing: return sshPingFrame(f.id);
        default: FUZZ_CHECK(false); return {};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const orvix::fuzz::ExactCopy copy(data, size);
    const std::uint8_t* frame = copy.data();

    SshFrame f;
    const SshParse result = parseSshFrame(frame, size, f);
    if (size < sshHeaderSize) {
        FUZZ_CHECK(result == SshParse::TooShort);
        return 0;
    }
    FUZZ_CHECK(result != SshParse::TooShort);
    FUZZ_CHECK(f.kind == frame[0] && f.id == bigEndian32(frame + 1));
    if (!isSshKind(f.kind)) {
        FUZZ_CHECK(result == SshParse::Foreign);
        FUZZ_CHECK(sshMinSize(f.kind) == 0);
        return 0;
    }
    FUZZ_CHECK(sshMinSize(f.kind) >= sshHeaderSize);
    if (size < sshMinSize(f.kind)) {
        FUZZ_CHECK(result == SshParse::Truncated);
        return 0;
    }
    FUZZ_CHECK(result == SshParse::Ok);

    if (f.kind == sshData) {
        FUZZ_CHECK(f.payload == frame + sshDataHeaderSize);
        FUZZ_CHECK(f.payloadLength == size - sshDataHeaderSize);
    } else {
        FUZZ_CHECK(f.payloadLength == 0);
    }

    // The writers rebuild the frame as far as its kind reaches: a Data
    // frame up to one chunk of payload, a Rst without the byte that
    // receivers do not read, any other kind without bytes past its size.
    const Bytes again = rewritten(f);
    std::size_t compared = std::min(again.size(), size);
    if (f.kind == sshRst) compared = std::min<std::size_t>(compared, sshHeaderSize);
    FUZZ_CHECK(again.size() >= compared);
    FUZZ_CHECK(
        std::equal(again.begin(), again.begin() + static_cast<std::ptrdiff_t>(compared), frame));
    if (f.kind == sshData)
        FUZZ_CHECK(again.size() == sshDataHeaderSize + std::min(f.payloadLength, sshChunk));
    else
        FUZZ_CHECK(again.size() == (f.kind == sshRst ? sshRstSize : sshMinSize(f.kind)));

    const Bytes datagram = sshDatagram(again);
    FUZZ_CHECK(datagram.size() == again.size() + 1 && datagram[0] == sshStream);
    return 0;
}
