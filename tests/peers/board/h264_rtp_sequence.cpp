/*
 * Builds one RTP packet per call to next(), which picks the payload from frame_ and step_.
 * fragment() makes the FU-A payload and packet() puts the RTP header in front, using up one
 * sequence number. The timestamp and frame move on only after a frame's last fragment, so all
 * packets of a frame share one timestamp.
 */
#include "tests/peers/board/h264_rtp_sequence.h"

#include <algorithm>

namespace orvix::test {
namespace {

constexpr std::uint32_t kClockRate = 90000;
constexpr std::uint8_t kFuA = 28;
constexpr std::uint8_t kNalSps = 0x67;
constexpr std::uint8_t kNalPps = 0x68;
constexpr std::uint8_t kNalIdr = 0x65;
constexpr std::uint8_t kNalSlice = 0x41;

// Baseline profile, level 3.1, 1280x720: a plausible parameter set.
const Bytes kSps = {kNalSps, 0x42, 0xc0, 0x1f, 0xda, 0x01, 0x40, 0x16, 0xe8, 0x40, 0x00, 0x00, 0x03, 0x00, 0x40};
const Bytes kPps = {kNalPps, 0xce, 0x3c, 0x80};

// One FU-A fragment of a slice NAL unit: indicator, header, filler.
Bytes fragment(std::uint8_t nal, bool first, bool last, std::size_t size, int frame) {
    Bytes out;
    out.push_back(static_cast<std::uint8_t>((nal & 0xe0) | kFuA));
    // Start bit, end bit and the NAL type. The first IDR fragment (0x65) gets indicator 0x7c and
    // header 0x85.
    out.push_back(static_cast<std::uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | (nal & 0x1f)));
    for (std::size_t i = 2; i < size; ++i) out.push_back(static_cast<std::uint8_t>((frame + i) & 0xff));
    return out;
}

}  // namespace

H264RtpSequence::H264RtpSequence(RtpSequenceSettings settings)
    : settings_(settings), seq_(settings.firstSeq) {
    // Leaves room for the two FU-A bytes; a smaller size would wrap in the unsigned subtraction in
    // next().
    settings_.packetSize = std::max<std::size_t>(settings_.packetSize, kRtpHeaderSize + 2);
    // With two or more, no fragment carries both the start and the end bit, which FU-A forbids.
    settings_.fragmentsPerFrame = std::max(settings_.fragmentsPerFrame, 2);
    settings_.fps = std::max(settings_.fps, 1);
}

Bytes H264RtpSequence::packet(bool marker, const Bytes& payload) {
    Bytes out = {0x80, static_cast<std::uint8_t>((marker ? 0x80 : 0) | kRtpPayloadType),
                 static_cast<std::uint8_t>(seq_ >> 8), static_cast<std::uint8_t>(seq_)};
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(timestamp_ >> shift));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(settings_.ssrc >> shift));
    out.insert(out.end(), payload.begin(), payload.end());
    // Wraps from 65535 to 0, as RTP sequence numbers do.
    ++seq_;
    return out;
}

Bytes H264RtpSequence::next() {
    // The first frame opens with the two parameter sets.
    if (frame_ == 0 && step_ == 0) {
        ++step_;
        return packet(false, kSps);
    }
    if (frame_ == 0 && step_ == 1) {
        ++step_;
        return packet(false, kPps);
    }
    // Frame 0 spends steps 0 and 1 on the parameter sets, so its fragments start at step 2.
    const int offset = frame_ == 0 ? 2 : 0;
    const int index = step_ - offset;
    const bool first = index == 0;
    const bool last = index == settings_.fragmentsPerFrame - 1;
    const std::uint8_t nal = frame_ == 0 ? kNalIdr : kNalSlice;
    Bytes out = packet(last, fragment(nal, first, last, settings_.packetSize - kRtpHeaderSize, frame_));
    if (last) {
        ++frame_;
        step_ = 0;
        // At 30 fps this adds 3000 ticks; a remainder is dropped.
        timestamp_ += kClockRate / static_cast<std::uint32_t>(settings_.fps);
    } else {
        ++step_;
    }
    return out;
}

void H264RtpSequence::skip(std::uint16_t n) {
    for (std::uint16_t i = 0; i < n; ++i) next();
}

std::uint16_t rtpSequenceNumber(const Bytes& packet) {
    if (packet.size() < kRtpHeaderSize) return 0;
    return static_cast<std::uint16_t>((packet[2] << 8) | packet[3]);
}

}  // namespace orvix::test
