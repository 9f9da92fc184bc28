// The overlay packet: the fixed 36-byte big-endian header, the packet type
// codes and their sealing, the parsed packet record, and the UDP endpoint
// record that several messages carry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "overlay/protocol/bytes.h"

namespace orvix {

// Sizes of the wire format.
inline constexpr std::size_t HeaderSize = 36;
inline constexpr std::size_t TagSize = 32;   // HMAC and punch tags
inline constexpr std::size_t SaltSize = 16;  // salt fields of messages
// Receive buffer of the name probe; the engine receives into 65535 bytes.
inline constexpr std::size_t MaxPacketSize = 4096;
// Largest payload that the 16-bit PayloadLen field can announce.
inline constexpr std::size_t MaxPayloadSize = 0xFFFF;

// The 16-bit value whose big-endian bytes are "OV".
inline constexpr std::uint16_t HeaderMagic = 0x4F56;

// Protocol version written by this library, and the lowest one accepted.
inline constexpr std::uint8_t Version = 5;
inline constexpr std::uint8_t VersionMin = 2;

// Packet type codes. 5 is unassigned; 14, 15, 22 and 23 are defined but
// never sent or accepted.
inline constexpr std::uint8_t TypeRegister = 1;
inline constexpr std::uint8_t TypeRegisterOk = 2;
inline constexpr std::uint8_t TypeHeartbeat = 3;
inline constexpr std::uint8_t TypeHeartbeatAck = 4;
inline constexpr std::uint8_t TypePunchInit = 6;
inline constexpr std::uint8_t TypePunchResp = 7;
inline constexpr std::uint8_t TypeData = 8;
inline constexpr std::uint8_t TypeRelayReq = 9;
inline constexpr std::uint8_t TypeRelay = 10;
inline constexpr std::uint8_t TypeBye = 11;
inline constexpr std::uint8_t TypeDiscover = 12;
inline constexpr std::uint8_t TypeDiscoverOk = 13;
inline constexpr std::uint8_t TypeExitReq = 14;
inline constexpr std::uint8_t TypeExitResp = 15;
inline constexpr std::uint8_t TypeResolve = 16;
inline constexpr std::uint8_t TypeResolveOk = 17;
inline constexpr std::uint8_t TypeDatagram = 18;
inline constexpr std::uint8_t TypeDirectory = 19;
inline constexpr std::uint8_t TypeDirectoryOk = 20;
inline constexpr std::uint8_t TypePeerKeys = 21;
inline constexpr std::uint8_t TypeCertReq = 22;
inline constexpr std::uint8_t TypeCertResp = 23;

// Endpoint address families.
inline constexpr std::uint8_t FamIPv4 = 4;
inline constexpr std::uint8_t FamIPv6 = 6;

// The packet header as host values, fields in wire order.
struct Header {
    std::uint16_t Magic = 0;
    std::uint8_t Version = 0;
    std::uint8_t Type = 0;
    std::uint32_t NetworkID = 0;
    std::uint64_t SrcID = 0;
    std::uint64_t DstID = 0;
    std::uint64_t Seq = 0;  // set by the session on AEAD-sealed types
    std::uint8_t Flags = 0;
    std::uint8_t Reserved = 0;
    std::uint16_t PayloadLen = 0;  // payload bytes after the header, tags included
};

// One parsed datagram. For an HMAC-sealed type Payload is the body without
// its tag and Tag the 32-byte tag; for every other type Payload is all
// payload bytes and Tag is empty.
struct Packet {
    orvix::Header Header;
    Bytes Payload;
    Bytes Tag;
};

// How an IPv6 endpoint is written as text. Padded prints every group with
// four digits; Compact (the console tool's form) drops leading zeros of
// each group. Neither form shortens runs of zero groups.
enum class Ipv6Text { Padded, Compact };

// One UDP endpoint. IP holds the address in network byte order; an IPv4
// address fills the first 4 bytes and the other 12 are 0.
struct Endpoint {
    std::uint8_t Fam = FamIPv4;
    std::array<std::uint8_t, 16> IP{};
    std::uint16_t Port = 0;

    // True for family 4 with a non-zero port and an address other than
    // 0.0.0.0, and for family 6 with a non-zero port; false otherwise.
    bool isValid() const;
    // For family 4 the value whose bytes in memory are the four address
    // bytes in order (network byte order); 0 for any other family.
    std::uint32_t ipv4() const;
    // "[g:g:g:g:g:g:g:g]:port" for family 6, "a.b.c.d:port" for any other.
    std::string toString(Ipv6Text form = Ipv6Text::Padded) const;
};

// A family-4 endpoint from an address held as a host value (first octet in
// the top byte) and a port.
Endpoint ipv4Endpoint(std::uint32_t ip, std::uint16_t port);

// A header with magic "OV", version 5 and the given type and ids; Seq,
// Flags, Reserved and PayloadLen are 0.
Header newHeader(std::uint8_t type, std::uint32_t networkId, std::uint64_t srcId,
                 std::uint64_t dstId);

// The 36-byte wire form of every field as it stands, PayloadLen included.
Bytes marshalHeader(const Header& h);

// Checks length, magic and version like parsePacket, then takes every field
// from the bytes; does not check PayloadLen against the length.
bool parseHeader(const std::uint8_t* data, std::size_t length, Header& h);

// The marshalled header with PayloadLen set to the payload's length
// (whatever the header held), followed by the payload. Returns an empty
// byte string when the payload exceeds MaxPayloadSize, which the 16-bit
// length field cannot announce; senders treat empty as failure.
Bytes buildPacket(const Header& h, const Bytes& payload);

// True for the HMAC-sealed types 1, 2, 6, 7, 12 and 13.
bool isHmacType(std::uint8_t type);

// Parses one datagram: at least 36 bytes, magic "OV", version 2..5, at
// least 36 + PayloadLen bytes (bytes beyond are ignored), and for an
// HMAC-sealed type a PayloadLen of at least 32. Unknown type codes parse.
// On false the packet may be half-filled and must be discarded.
bool parsePacket(const std::uint8_t* data, std::size_t length, Packet& p);

// Appends the wire form of an endpoint: family byte, 4 or 16 address
// bytes, port big-endian. Only family 6 writes 16 bytes; any other family
// is written as family 4 with the first four address bytes.
void marshalEndpoint(Bytes& out, const Endpoint& ep);

// Reads one wire endpoint from the start of the buffer and reports the
// bytes used (7 or 19). Fails on fewer than 3 bytes, a family byte other
// than 4 or 6, or too few bytes for the family.
bool parseEndpoint(const std::uint8_t* data, std::size_t length, Endpoint& ep,
                   std::size_t& used);

}  // namespace orvix
