// A fixed H.264 RTP packet sequence, as a board's camera pipeline sends it
// on the video stream: RTP version 2, payload type 96, one SSRC, a 90 kHz
// timestamp that advances once a frame, the marker on each frame's last
// packet. The first frame carries the parameter sets (SPS, PPS) as single
// NAL unit packets and an IDR slice cut into FU-A fragments; every later
// frame one non-IDR slice in FU-A fragments. The slice bytes are filler: it
// is for the packet path, not for a decoder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "overlay/protocol/bytes.h"

namespace orvix::test {

struct RtpSequenceSettings {
    std::uint16_t firstSeq = 0;
    std::uint32_t ssrc = 0x54585631;
    // Whole size of each fragment packet, RTP header included (at least 14).
    std::size_t packetSize = 1200;
    // Fragments per frame (at least 2).
    int fragmentsPerFrame = 4;
    int fps = 30;
};

inline constexpr std::size_t kRtpHeaderSize = 12;
inline constexpr std::uint8_t kRtpPayloadType = 96;

class H264RtpSequence {
public:
    explicit H264RtpSequence(RtpSequenceSettings settings = {});

    // The next packet of the sequence.
    Bytes next();
    // Leaves the next n sequence numbers out, as a lossy path would; the
    // packets themselves are skipped too.
    void skip(std::uint16_t n);
    // The sequence number the next packet carries.
    std::uint16_t nextSeq() const { return seq_; }

private:
    Bytes packet(bool marker, const Bytes& payload);

    RtpSequenceSettings settings_;
    std::uint16_t seq_;
    std::uint32_t timestamp_ = 0;
    int frame_ = 0;
    int step_ = 0;  // position inside the current frame
};

// The RTP sequence number of a packet (bytes 2-3, big-endian); 0 for a
// packet shorter than the RTP header.
std::uint16_t rtpSequenceNumber(const Bytes& packet);

}  // namespace orvix::test
