/*
 * Encodes and decodes message fields in order, with failure held as state. Writer and Reader both
 * carry an ok flag that never recovers, so a caller can run through a whole message and test the
 * outcome once, at finish() or done(). Texts, byte strings and lists are built from the integer
 * calls, which write or read their length or count first.
 */
#include "overlay/protocol/wire.h"

#include <utility>

namespace orvix {

namespace {

constexpr std::size_t maxLength16 = 0xFFFF;
constexpr std::size_t maxCount8 = 0xFF;

template <typename T>
void appendBigEndian(Bytes& out, T v) {
    // The shift is signed so the loop can end at -8. A 16-bit 0x1234 goes out as 0x12 at shift 8,
    // then 0x34 at shift 0.
    for (int shift = static_cast<int>(sizeof(T) * 8) - 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

}  // namespace

void Writer::fail(std::string error) {
    if (!ok_) return;
    ok_ = false;
    error_ = std::move(error);
}

void Writer::u8(std::uint8_t v) {
    if (ok_) buf_.push_back(v);
}

void Writer::u16(std::uint16_t v) {
    if (ok_) appendBigEndian(buf_, v);
}

void Writer::u32(std::uint32_t v) {
    if (ok_) appendBigEndian(buf_, v);
}

void Writer::u64(std::uint64_t v) {
    if (ok_) appendBigEndian(buf_, v);
}

void Writer::raw(const std::uint8_t* data, std::size_t length) {
    // An empty byte string may have a null data pointer, so length 0 never reaches insert.
    if (ok_ && length > 0) buf_.insert(buf_.end(), data, data + length);
}

void Writer::str(std::string_view text) {
    // Tested before the cast: 65536 would be written as length 0, and the reader would take the
    // text for the next fields.
    if (text.size() > maxLength16) {
        fail("wire: a text of " + std::to_string(text.size()) +
             " bytes does not fit its 16-bit length");
        return;
    }
    u16(static_cast<std::uint16_t>(text.size()));
    raw(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void Writer::bytes(const Bytes& b) {
    if (b.size() > maxLength16) {
        fail("wire: a byte string of " + std::to_string(b.size()) +
             " bytes does not fit its 16-bit length");
        return;
    }
    u16(static_cast<std::uint16_t>(b.size()));
    raw(b.data(), b.size());
}

void Writer::endpoint(const Endpoint& ep) {
    if (ok_) marshalEndpoint(buf_, ep);
}

void Writer::count8(std::size_t n) {
    if (n > maxCount8) {
        fail("wire: a list of " + std::to_string(n) + " entries does not fit its 8-bit count");
        return;
    }
    u8(static_cast<std::uint8_t>(n));
}

void Writer::count16(std::size_t n) {
    if (n > maxLength16) {
        fail("wire: a list of " + std::to_string(n) + " entries does not fit its 16-bit count");
        return;
    }
    u16(static_cast<std::uint16_t>(n));
}

// Both lists go out whole, so their only bound is the count byte itself.
void Writer::endpoints(const std::vector<Endpoint>& list) {
    // Passing the full size as max means 300 entries fail in count8 instead of being cut short.
    // The parameter hides the member template of the same name, hence this->.
    this->list<std::uint8_t>(list, list.size(),
                             [](Writer& w, const Endpoint& ep) { w.endpoint(ep); });
}

void Writer::ips(const std::vector<std::uint32_t>& list) {
    this->list<std::uint8_t>(list, list.size(), [](Writer& w, std::uint32_t ip) { w.u32(ip); });
}

Bytes Writer::finish(std::string* error) {
    if (!ok_) {
        if (error) *error = error_;
        return {};
    }
    // The buffer is moved out while ok stays true, so this is the last call on a message.
    return std::move(buf_);
}

bool Reader::need(std::size_t n) {
    // pos_ never passes len_, so the subtraction cannot wrap, whereas pos_ + n could for a huge n.
    if (!ok_ || len_ - pos_ < n) {
        ok_ = false;
        return false;
    }
    return true;
}

std::uint8_t Reader::u8() {
    if (!need(1)) return 0;
    return data_[pos_++];
}

template <typename T>
T Reader::bigEndian() {
    if (!need(sizeof(T))) return 0;
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | data_[pos_ + i]);
    pos_ += sizeof(T);
    return v;
}

std::uint16_t Reader::u16() { return bigEndian<std::uint16_t>(); }
std::uint32_t Reader::u32() { return bigEndian<std::uint32_t>(); }
std::uint64_t Reader::u64() { return bigEndian<std::uint64_t>(); }

Bytes Reader::fixed(std::size_t n) {
    if (!need(n)) return {};
    Bytes out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
}

Bytes Reader::bytes() {
    std::uint16_t n = u16();
    if (!ok_) return {};
    return fixed(n);
}

std::string Reader::str() {
    std::uint16_t n = u16();
    // Also covers a failed length read: n is then 0, but need refuses once ok is cleared.
    if (!need(n)) return {};
    std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
}

Bytes Reader::rest() {
    if (!ok_) return {};
    return fixed(len_ - pos_);
}

bool Reader::endpoint(Endpoint& ep) {
    if (!need(3)) return false;
    ep = Endpoint{};
    std::uint8_t fam = data_[pos_];
    std::size_t addrLen = 0;
    if (fam == FamIPv4) {
        addrLen = 4;
    } else if (fam == FamIPv6) {
        addrLen = 16;
    } else {
        // The family alone tells the address length, so after an unknown one the next field cannot
        // be found.
        ok_ = false;
        return false;
    }
    // The whole endpoint, 7 bytes for IPv4 or 19 for IPv6, so the port read below cannot run
    // short.
    if (!need(1 + addrLen + 2)) return false;
    ep.Fam = fam;
    for (std::size_t i = 0; i < addrLen; ++i) ep.IP[i] = data_[pos_ + 1 + i];
    pos_ += 1 + addrLen;
    ep.Port = u16();
    return true;
}

bool Reader::endpoints(std::vector<Endpoint>& list, std::size_t max) {
    return this->list<std::uint8_t>(list, max,
                                    [](Reader& r, Endpoint& ep) { return r.endpoint(ep); });
}

bool Reader::ips(std::vector<std::uint32_t>& list, std::size_t max) {
    return this->list<std::uint8_t>(list, max, [](Reader& r, std::uint32_t& ip) {
        ip = r.u32();
        // 0 is also a value that can be sent, so ok, not the 0 from u32, tells a short read.
        return r.ok();
    });
}

}  // namespace orvix
