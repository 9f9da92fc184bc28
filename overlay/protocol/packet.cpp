/*
 * Converts overlay packets and endpoints between their wire bytes and host values. Incoming data
 * passes one shared prefix check before any header field is read, and parsePacket then splits the
 * payload from its tag according to the packet type. Outgoing packets go through one header
 * writer, with the payload length supplied separately so that it can be taken from the real
 * payload. The code computes and checks no tags: it only cuts them off, and verifying them is left
 * to the caller. The functions share no mutable state.
 */
#include "overlay/protocol/packet.h"

#include <cstdio>

#include "overlay/protocol/wire.h"

namespace orvix {

namespace {

// Offsets of the header fields that parsing looks at before the rest.
constexpr std::size_t versionOffset = 2;
// This follows from the field widths before it: 2 + 1 + 1 + 4 + 8 + 8 + 8 + 1 + 1 = 34. It has to
// move with any change to the header layout.
constexpr std::size_t payloadLenOffset = 34;

// Length, magic and version: the checks shared by header and packet parsing.
bool headerPrefixValid(const std::uint8_t* data, std::size_t length) {
    // The length test comes first because the lines below, and the callers after a true result,
    // index into the header without further checks.
    if (length < HeaderSize) return false;
    if (data[0] != 'O' || data[1] != 'V') return false;
    std::uint8_t version = data[versionOffset];
    return version >= VersionMin && version <= Version;
}

// Expects a buffer that headerPrefixValid has accepted, as it reports no errors itself. The magic
// is skipped and set from the constant, since both of its bytes were already compared.
Header readHeaderFields(const std::uint8_t* data) {
    Reader r(data, HeaderSize);
    Header h;
    r.u16();
    h.Magic = HeaderMagic;
    h.Version = r.u8();
    h.Type = r.u8();
    h.NetworkID = r.u32();
    h.SrcID = r.u64();
    h.DstID = r.u64();
    h.Seq = r.u64();
    h.Flags = r.u8();
    h.Reserved = r.u8();
    h.PayloadLen = r.u16();
    return h;
}

void writeHeaderFields(Writer& w, const Header& h, std::uint16_t payloadLen) {
    w.u16(h.Magic);
    w.u8(h.Version);
    w.u8(h.Type);
    w.u32(h.NetworkID);
    w.u64(h.SrcID);
    w.u64(h.DstID);
    w.u64(h.Seq);
    w.u8(h.Flags);
    w.u8(h.Reserved);
    w.u16(payloadLen);
}

}  // namespace

bool Endpoint::isValid() const {
    if (Port == 0) return false;
    if (Fam == FamIPv6) return true;
    if (Fam != FamIPv4) return false;
    return IP[0] != 0 || IP[1] != 0 || IP[2] != 0 || IP[3] != 0;
}

std::uint32_t Endpoint::ipv4() const {
    if (Fam != FamIPv4) return 0;
    std::uint32_t v = 0;
    auto* bytes = reinterpret_cast<std::uint8_t*>(&v);
    for (int i = 0; i < 4; ++i) bytes[i] = IP[i];
    return v;
}

std::string Endpoint::toString(Ipv6Text form) const {
    // The longest text is 47 characters: a bracket, 32 digits, 7 colons, "]:" and a 5-digit port.
    char buf[64];
    if (Fam == FamIPv6) {
        int n = std::snprintf(buf, sizeof buf, "[");
        for (int g = 0; g < 8; ++g) {
            unsigned group = (unsigned{IP[2 * g]} << 8) | IP[2 * g + 1];
            const char* fmt = form == Ipv6Text::Padded ? "%04x" : "%x";
            // The colon overwrites the terminator left by the previous snprintf, and the next call
            // writes a new one.
            if (g > 0) buf[n++] = ':';
            n += std::snprintf(buf + n, sizeof buf - n, fmt, group);
        }
        std::snprintf(buf + n, sizeof buf - n, "]:%u", unsigned{Port});
    } else {
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", unsigned{IP[0]}, unsigned{IP[1]},
                      unsigned{IP[2]}, unsigned{IP[3]}, unsigned{Port});
    }
    return buf;
}

Endpoint ipv4Endpoint(std::uint32_t ip, std::uint16_t port) {
    Endpoint ep;
    ep.Fam = FamIPv4;
    // The shifts run 24, 16, 8, 0, so 0x0A000001 becomes 10, 0, 0, 1.
    for (int i = 0; i < 4; ++i) ep.IP[i] = static_cast<std::uint8_t>(ip >> (24 - 8 * i));
    ep.Port = port;
    return ep;
}

Header newHeader(std::uint8_t type, std::uint32_t networkId, std::uint64_t srcId,
                 std::uint64_t dstId) {
    Header h;
    h.Magic = HeaderMagic;
    h.Version = Version;
    h.Type = type;
    h.NetworkID = networkId;
    h.SrcID = srcId;
    h.DstID = dstId;
    return h;
}

Bytes marshalHeader(const Header& h) {
    Writer w(HeaderSize);
    writeHeaderFields(w, h, h.PayloadLen);
    return w.finish();
}

bool parseHeader(const std::uint8_t* data, std::size_t length, Header& h) {
    if (!headerPrefixValid(data, length)) return false;
    h = readHeaderFields(data);
    return true;
}

Bytes buildPacket(const Header& h, const Bytes& payload) {
    // Without this check the cast below would wrap, and a payload of 65536 bytes would be
    // announced as 0.
    if (payload.size() > MaxPayloadSize) return {};
    Writer w(HeaderSize + payload.size());
    writeHeaderFields(w, h, static_cast<std::uint16_t>(payload.size()));
    w.raw(payload.data(), payload.size());
    return w.finish();
}

// parsePacket relies on this list to find tags. A sealed type missing here would keep its 32 tag
// bytes at the end of Payload and have an empty Tag.
bool isHmacType(std::uint8_t type) {
    switch (type) {
        case TypeRegister:
        case TypeRegisterOk:
        case TypePunchInit:
        case TypePunchResp:
        case TypeDiscover:
        case TypeDiscoverOk:
            return true;
        default:
            return false;
    }
}

bool parsePacket(const std::uint8_t* data, std::size_t length, Packet& p) {
    if (!headerPrefixValid(data, length)) return false;
    std::size_t payloadLen =
        (std::size_t{data[payloadLenOffset]} << 8) | data[payloadLenOffset + 1];
    // The subtraction cannot wrap, because the prefix check has ensured at least HeaderSize bytes.
    if (length - HeaderSize < payloadLen) return false;
    p.Header = readHeaderFields(data);
    p.Payload.clear();
    p.Tag.clear();
    const std::uint8_t* body = data + HeaderSize;
    if (isHmacType(p.Header.Type)) {
        if (payloadLen < TagSize) return false;
        // A PayloadLen of 100 gives 68 body bytes and a 32-byte tag; the minimum of 32 gives an
        // empty body.
        std::size_t bodyLen = payloadLen - TagSize;
        p.Payload.assign(body, body + bodyLen);
        p.Tag.assign(body + bodyLen, body + payloadLen);
    } else {
        p.Payload.assign(body, body + payloadLen);
    }
    return true;
}

void marshalEndpoint(Bytes& out, const Endpoint& ep) {
    std::size_t addrLen = ep.Fam == FamIPv6 ? 16 : 4;
    out.push_back(ep.Fam == FamIPv6 ? FamIPv6 : FamIPv4);
    out.insert(out.end(), ep.IP.begin(), ep.IP.begin() + addrLen);
    out.push_back(static_cast<std::uint8_t>(ep.Port >> 8));
    out.push_back(static_cast<std::uint8_t>(ep.Port));
}

bool parseEndpoint(const std::uint8_t* data, std::size_t length, Endpoint& ep,
                   std::size_t& used) {
    Reader r(data, length);
    if (!r.endpoint(ep)) return false;
    // The byte count is set only on success, letting a caller step to whatever follows the
    // endpoint.
    used = r.position();
    return true;
}

}  // namespace orvix
