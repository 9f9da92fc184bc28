/*
 * Computes and checks the HMAC tags of packets. Sealing works on a copy of the header whose
 * PayloadLen already counts the tags to come, so the receiver can recompute the same HMAC from the
 * header as it arrives. The caller's own header keeps its old PayloadLen, and both open functions
 * share one comparison.
 */
#include "overlay/protocol/sealing.h"

#include "overlay/protocol/crypto.h"

namespace orvix {

namespace {

// HMAC-SHA256(key, marshalled header | data): the input of both tags.
Bytes headerMac(const Bytes& key, const Header& header, const Bytes& data) {
    Bytes input = marshalHeader(header);
    input.insert(input.end(), data.begin(), data.end());
    return hmacSha256(key, input);
}

bool tagMatches(const Bytes& key, const Header& header, const Bytes& data, const Bytes& tag) {
    // The length is settled first because the comparison reads TagSize bytes from both sides.
    if (tag.size() != TagSize) return false;
    const Bytes expected = headerMac(key, header, data);
    return expected.size() == TagSize && constantTimeEqual(expected.data(), tag.data(), TagSize);
}

}  // namespace

Bytes sealHmac(const Bytes& macKey, const Header& header, const Bytes& body) {
    Header sealed = header;
    sealed.PayloadLen = static_cast<std::uint16_t>(body.size() + TagSize);
    const Bytes tag = headerMac(macKey, sealed, body);
    if (tag.size() != TagSize) return {};
    Bytes out = body;
    out.insert(out.end(), tag.begin(), tag.end());
    return out;
}

bool openHmac(const Bytes& macKey, const Header& header, const Bytes& body, const Bytes& tag) {
    return tagMatches(macKey, header, body, tag);
}

Bytes sealPunchTag(const Bytes& key, const Header& header, const Bytes& fields) {
    if (key.empty() || fields.size() > PunchFieldsMax) return {};
    Header sealed = header;
    // Room for two tags: passing the fields plus this tag to sealHmac as the body gives the same
    // PayloadLen, for 40 bytes of fields 40 + 32 + 32 = 104.
    sealed.PayloadLen = static_cast<std::uint16_t>(fields.size() + 2 * TagSize);
    Bytes tag = headerMac(key, sealed, fields);
    if (tag.size() != TagSize) return {};
    return tag;
}

bool openPunchTag(const Bytes& key, const Header& header, const Bytes& fields, const Bytes& tag) {
    return !key.empty() && tagMatches(key, header, fields, tag);
}

}  // namespace orvix
