// The byte writer and the bounds-checked reader that every message record
// is encoded and decoded with: big-endian integers, u16-length texts and
// byte strings, u8-counted endpoint and IPv4 lists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "overlay/protocol/bytes.h"
#include "overlay/protocol/packet.h"

namespace orvix {

// List limits applied by the readers.
inline constexpr std::size_t maxEndpoints = 8;  // every endpoint list
inline constexpr std::size_t maxIPs = 8;        // every IPv4 list
inline constexpr std::size_t maxPeers = 512;    // peer and peer-key lists
inline constexpr std::size_t maxDevices = 512;  // directory device list
inline constexpr std::size_t maxRoutes = 32;    // managed routes
inline constexpr std::size_t maxPaths = 64;     // heartbeat peer paths
inline constexpr std::size_t maxWatchers = 32;  // heartbeat watchers

// Builds one message. A text, byte string or list too long for its length
// or count field is refused rather than written with a wrapped prefix: the
// first such overflow clears ok, keeps its error text, and every later
// call appends nothing, so finish() then yields an empty byte string.
class Writer {
public:
    // Room for a typical message up front, so small messages grow once.
    explicit Writer(std::size_t reserve = 128) { buf_.reserve(reserve); }
    // The value big-endian.
    void u8(std::uint8_t v);
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    // The bytes as they are; a length of 0 appends nothing.
    void raw(const std::uint8_t* data, std::size_t length);
    template <std::size_t N>
    void raw(const std::array<std::uint8_t, N>& a) { raw(a.data(), N); }
    // u16 length, then the bytes; refused above 65535 bytes.
    void str(std::string_view text);
    void bytes(const Bytes& b);
    // One endpoint in wire form.
    void endpoint(const Endpoint& ep);
    // u8 count, then every entry; refused above 255 entries. The lists are
    // written whole: the readers' limit of 8 is the sender's concern.
    void endpoints(const std::vector<Endpoint>& list);
    void ips(const std::vector<std::uint32_t>& list);
    // A list count in one or two bytes; refused when it does not fit.
    void count8(std::size_t n);
    void count16(std::size_t n);
    // A list of at most max entries (the first ones) behind its count of
    // CountT (u8 or u16), each entry written by writeOne(writer, entry).
    template <typename CountT, typename T, typename WriteOne>
    void list(const std::vector<T>& items, std::size_t max, WriteOne writeOne) {
        std::size_t count = items.size() < max ? items.size() : max;
        if constexpr (sizeof(CountT) == 1) count8(count);
        else count16(count);
        for (std::size_t i = 0; i < count && ok_; ++i) writeOne(*this, items[i]);
    }
    // Records a failure (the first one wins); nothing is appended after it.
    void fail(std::string error);

    bool ok() const { return ok_; }
    // The text of the first failure, empty while ok.
    const std::string& error() const { return error_; }
    // The bytes written so far.
    const Bytes& data() const { return buf_; }
    // Hands over the finished message, or an empty byte string after a
    // failure, in which case the failure text goes to *error when given.
    Bytes finish(std::string* error = nullptr);

private:
    Bytes buf_;
    bool ok_ = true;
    std::string error_;
};

// Reads one message from a buffer that it does not copy and that must
// outlive it. The first read that runs short clears ok for good; every
// later read then returns 0, empty or false without moving.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t length) : data_(data), len_(length) {}

    // True when ok and at least n bytes remain; otherwise clears ok.
    bool need(std::size_t n);
    // The next big-endian value; 0 when too few bytes remain.
    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    // The next n bytes; empty when too few remain.
    Bytes fixed(std::size_t n);
    // The next N bytes into a fixed field; false (field untouched) when short.
    template <std::size_t N>
    bool fixed(std::array<std::uint8_t, N>& out) {
        if (!need(N)) return false;
        for (std::size_t i = 0; i < N; ++i) out[i] = data_[pos_ + i];
        pos_ += N;
        return true;
    }
    // A u16 length, then that many bytes (as bytes or unchanged as text).
    Bytes bytes();
    std::string str();
    // Every remaining byte; empty (and still ok) at the end.
    Bytes rest();
    // One endpoint in wire form; reset to family 4, address 0, port 0 first.
    bool endpoint(Endpoint& ep);
    // A u8 count, then the entries. A count above max fails before any
    // entry is read and leaves the list as it was; otherwise the list is
    // emptied and receives the entries in order.
    bool endpoints(std::vector<Endpoint>& list, std::size_t max);
    bool ips(std::vector<std::uint32_t>& list, std::size_t max);
    // A list behind its count of CountT (u8 or u16), by the same rule:
    // a count above max fails before any entry is read; otherwise out is
    // emptied and receives the entries, each read by readOne(reader, entry)
    // returning false on failure.
    template <typename CountT, typename T, typename ReadOne>
    bool list(std::vector<T>& out, std::size_t max, ReadOne readOne) {
        std::size_t count = sizeof(CountT) == 1 ? std::size_t{u8()} : std::size_t{u16()};
        if (!ok_) return false;
        if (count > max) {
            ok_ = false;
            return false;
        }
        out.clear();
        out.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            T entry{};
            if (!readOne(*this, entry) || !ok_) {
                ok_ = false;
                return false;
            }
            out.push_back(std::move(entry));
        }
        return true;
    }

    bool ok() const { return ok_; }
    std::size_t position() const { return pos_; }
    // Bytes left to read; 0 once ok is cleared.
    std::size_t remaining() const { return ok_ ? len_ - pos_ : 0; }
    // The message rule: nothing failed and every byte was consumed.
    bool done() const { return ok_ && pos_ == len_; }

private:
    template <typename T>
    T bigEndian();

    const std::uint8_t* data_;
    std::size_t len_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace orvix
