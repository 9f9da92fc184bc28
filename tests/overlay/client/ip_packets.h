// Small IPv4/UDP packets for the adapter tests, built and read by hand.
#pragma once

#include <cstdint>
#include <string>

#include "overlay/protocol/bytes.h"

namespace orvix::testing {

// An IPv4 UDP packet with a valid header checksum and no UDP checksum.
inline Bytes udpPacket(std::uint32_t src, std::uint32_t dst, std::uint16_t srcPort,
                       std::uint16_t dstPort, const std::string& payload) {
    // 28 is a 20-byte IPv4 header without options plus the 8-byte UDP header. The total must fit
    // the 16-bit length field, so a payload can have at most 65507 bytes.
    const std::size_t total = 28 + payload.size();
    Bytes p(total, 0);
    // Version 4 in the high half, header length 5 in the low half, counted in 32-bit words: 5 * 4
    // = 20 bytes.
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(total >> 8);
    p[3] = static_cast<std::uint8_t>(total);
    p[8] = 64;  // TTL
    p[9] = 17;  // UDP
    for (int i = 0; i < 4; ++i) {
        p[12 + i] = static_cast<std::uint8_t>(src >> (24 - 8 * i));
        p[16 + i] = static_cast<std::uint8_t>(dst >> (24 - 8 * i));
    }
    // The sum must run after the other header fields are set and while bytes 10 and 11 are still
    // zero.
    std::uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const auto checksum = static_cast<std::uint16_t>(~sum);
    p[10] = static_cast<std::uint8_t>(checksum >> 8);
    p[11] = static_cast<std::uint8_t>(checksum);
    p[20] = static_cast<std::uint8_t>(srcPort >> 8);
    p[21] = static_cast<std::uint8_t>(srcPort);
    p[22] = static_cast<std::uint8_t>(dstPort >> 8);
    p[23] = static_cast<std::uint8_t>(dstPort);
    // The UDP length counts its own header, so a 4-byte payload gives 12.
    const std::size_t udpLength = 8 + payload.size();
    p[24] = static_cast<std::uint8_t>(udpLength >> 8);
    p[25] = static_cast<std::uint8_t>(udpLength);
    for (std::size_t i = 0; i < payload.size(); ++i) p[28 + i] = static_cast<std::uint8_t>(payload[i]);
    return p;
}

// The UDP payload of an IPv4 packet to dst:dstPort, or nothing.
inline bool udpPayloadTo(const Bytes& p, std::uint32_t dst, std::uint16_t dstPort,
                         std::string& payload) {
    if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 17) return false;
    const std::size_t ihl = (p[0] & 0x0F) * 4u;
    // IPv4 options can push the UDP header beyond the 28 bytes checked above, so the size is
    // checked again with the real header length.
    if (ihl < 20 || p.size() < ihl + 8) return false;
    const std::uint32_t to = (std::uint32_t(p[16]) << 24) | (p[17] << 16) | (p[18] << 8) | p[19];
    const std::uint16_t port = static_cast<std::uint16_t>((p[ihl + 2] << 8) | p[ihl + 3]);
    if (to != dst || port != dstPort) return false;
    payload.assign(p.begin() + static_cast<long>(ihl) + 8, p.end());
    return true;
}

}  // namespace orvix::testing
