// One received datagram as the engine takes it: the packet framing, then
// the record that the packet's type carries, read from the payload as it
// stands once the packet is opened (tags and sessions are not the
// subject here). A relay packet's payload is a whole packet again.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "fuzz/message_check.h"
#include "overlay/protocol/bytes.h"
#include "overlay/protocol/packet.h"

namespace {

using namespace orvix;

bool sameHeader(const Header& a, const Header& b) {
    return a.Magic == b.Magic && a.Version == b.Version && a.Type == b.Type &&
           a.NetworkID == b.NetworkID && a.SrcID == b.SrcID && a.DstID == b.DstID &&
           a.Seq == b.Seq && a.Flags == b.Flags && a.Reserved == b.Reserved &&
           a.PayloadLen == b.PayloadLen;
}

void checkPacket(const std::uint8_t* data, std::size_t size, int depth) {
    Packet p;
    const bool parsed = parsePacket(data, size, p);
    Header h;
    const bool headerParsed = parseHeader(data, size, h);
    if (!parsed) {
        // The header reader applies the packet's first checks, so it can
        // only succeed where the packet fails on its length rules.
        if (headerParsed) {
            const std::size_t announced = HeaderSize + h.PayloadLen;
            FUZZ_CHECK(size < announced || (isHmacType(h.Type) && h.PayloadLen < TagSize));
        }
        return;
    }
    FUZZ_CHECK(headerParsed);
    FUZZ_CHECK(sameHeader(h, p.Header));
    FUZZ_CHECK(p.Header.Magic == HeaderMagic);
    FUZZ_CHECK(p.Header.Version >= VersionMin && p.Header.Version <= Version);

    const std::size_t payloadLen = p.Header.PayloadLen;
    FUZZ_CHECK(size >= HeaderSize + payloadLen);
    FUZZ_CHECK(p.Payload.size() + p.Tag.size() == payloadLen);
    FUZZ_CHECK(p.Tag.size() == (isHmacType(p.Header.Type) ? TagSize : 0));

    // The framing is canonical: header and body rebuild the datagram
    // without whatever trailed it.
    FUZZ_CHECK(marshalHeader(p.Header) == Bytes(data, data + HeaderSize));
    Bytes body = p.Payload;
    body.insert(body.end(), p.Tag.begin(), p.Tag.end());
    FUZZ_CHECK(buildPacket(p.Header, body) == Bytes(data, data + HeaderSize + payloadLen));

    const orvix::fuzz::ExactCopy payload(p.Payload.data(), p.Payload.size());
    if (p.Header.Type == TypeRelay || p.Header.Type == TypeRelayReq) {
        if (depth == 0) checkPacket(payload.data(), payload.size(), depth + 1);
        return;
    }
    if (p.Header.Type != orvix::fuzz::kDeviceInfoRecord)
        orvix::fuzz::checkRecord(p.Header.Type, payload.data(), payload.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkPacket(data, size, 0);
    return 0;
}
