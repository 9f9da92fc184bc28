// The punch exchange between two peers: request and answer, each with an
// optional tail of two public keys and a punch tag.
#include "overlay/protocol/messages.h"

namespace orvix {

namespace {

template <typename Record>
void writeTail(Writer& w, const Record& m) {
    if (!m.HasKeys) return;
    w.raw(m.EphPub);
    w.raw(m.StaticPub);
    if (m.AuthTag.size() == TagSize) w.raw(m.AuthTag.data(), m.AuthTag.size());
}

// The part after the fixed fields is exactly nothing, the two keys, or the
// two keys and the tag.
template <typename Record>
bool readTail(Reader& r, Record& m) {
    m.HasKeys = false;
    m.AuthTag.clear();
    std::size_t rest = r.remaining();
    if (rest != 2 * KeyFieldSize && rest != 2 * KeyFieldSize + TagSize) return r.done();
    r.fixed(m.EphPub);
    r.fixed(m.StaticPub);
    m.HasKeys = true;
    if (r.remaining() == TagSize) m.AuthTag = r.fixed(TagSize);
    return r.done();
}

}  // namespace

Bytes PunchInit::marshal(std::string* error) const {
    Writer w;
    w.raw(Salt);
    w.u64(Timestamp);
    w.u8(Type);
    writeTail(w, *this);
    return w.finish(error);
}

bool PunchInit::parse(const std::uint8_t* data, std::size_t length, PunchInit& out) {
    Reader r(data, length);
    r.fixed(out.Salt);
    out.Timestamp = r.u64();
    out.Type = r.u8();
    return readTail(r, out);
}

Bytes PunchResp::marshal(std::string* error) const {
    Writer w;
    w.raw(Salt);
    w.u8(Status);
    writeTail(w, *this);
    return w.finish(error);
}

bool PunchResp::parse(const std::uint8_t* data, std::size_t length, PunchResp& out) {
    Reader r(data, length);
    r.fixed(out.Salt);
    out.Status = r.u8();
    return readTail(r, out);
}

}  // namespace orvix
