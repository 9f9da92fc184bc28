// The network-name probe: a request that may ask for the name, and a reply
// whose trailing bytes are the name.
#include "overlay/protocol/messages.h"

namespace orvix {

Bytes Discover::marshal(std::string* error) const {
    Writer w;
    w.raw(Salt);
    w.u64(Timestamp);
    // A false WantName writes no byte at all, rather than a zero, so a plain request ends with the
    // timestamp.
    if (WantName) w.u8(DiscoverNameFlag);
    return w.finish(error);
}

bool Discover::parse(const std::uint8_t* data, std::size_t length, Discover& out) {
    Reader r(data, length);
    r.fixed(out.Salt);
    out.Timestamp = r.u64();
    // Reset first, so that a reused record does not keep true from an earlier parse when no
    // trailing byte follows.
    out.WantName = false;
    // Takes at most one byte; a second one stays unread and makes done() fail.
    if (r.remaining() > 0) out.WantName = r.u8() == DiscoverNameFlag;
    return r.done();
}

Bytes DiscoverOk::marshal(std::string* error) const {
    Writer w;
    w.u8(Status);
    w.raw(Salt);
    w.u16(MTU);
    w.u8(HeartbeatInterval);
    w.u8(RelayEnabled);
    w.u32(ConfigVersion);
    w.endpoint(PublicEndpoint);
    // The name has to stay last: without a length prefix, the reader would take any field after it
    // as part of the name.
    w.raw(reinterpret_cast<const std::uint8_t*>(NetworkName.data()), NetworkName.size());
    return w.finish(error);
}

bool DiscoverOk::parse(const std::uint8_t* data, std::size_t length, DiscoverOk& out) {
    Reader r(data, length);
    out.Status = r.u8();
    r.fixed(out.Salt);
    out.MTU = r.u16();
    out.HeartbeatInterval = r.u8();
    out.RelayEnabled = r.u8();
    out.ConfigVersion = r.u32();
    r.endpoint(out.PublicEndpoint);
    Bytes name = r.rest();
    out.NetworkName.assign(name.begin(), name.end());
    return r.done();
}

}  // namespace orvix
