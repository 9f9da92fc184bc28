// The bounds-checked reader that every message parser is built on, driven
// by a script of reads over an untrusted buffer, and the stand-alone
// endpoint reader beside it. Input: one byte with the number of script
// steps (at most 32), the steps (low nibble the read, high nibble its
// argument), then the buffer to read.
//
// What must hold: a read never moves past the end; once a read fails the
// reader stays failed and every later read yields nothing without moving;
// and while all reads succeed, writing back what they returned with the
// writer gives exactly the bytes consumed so far.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "overlay/protocol/bytes.h"
#include "overlay/protocol/packet.h"
#include "overlay/protocol/wire.h"

namespace {

using namespace orvix;

bool sameEndpoint(const Endpoint& a, const Endpoint& b) {
    return a.Fam == b.Fam && a.IP == b.IP && a.Port == b.Port;
}

// A read whose value the writer writes back. A failed read must yield the
// reader's empty value (0, an empty string).
template <typename Read, typename Write>
bool readBack(Reader& r, Writer& w, Read read, Write write) {
    const auto v = read(r);
    if (!r.ok()) {
        FUZZ_CHECK(v == decltype(v){});
        return false;
    }
    write(w, v);
    return true;
}

// One step; returns whether it yielded a value (false for a failed read),
// and appends the value's wire form to `w` when it did.
bool step(std::uint8_t op, Reader& r, const std::uint8_t* buf, std::size_t len, Writer& w) {
    const std::size_t arg = op >> 4;
    const std::size_t before = r.position();
    const bool wasOk = r.ok();
    switch (op & 0x0F) {
        case 0:
            return readBack(
                r, w, [](Reader& x) { return x.u8(); }, [](Writer& x, auto v) { x.u8(v); });
        case 1:
            return readBack(
                r, w, [](Reader& x) { return x.u16(); }, [](Writer& x, auto v) { x.u16(v); });
        case 2:
            return readBack(
                r, w, [](Reader& x) { return x.u32(); }, [](Writer& x, auto v) { x.u32(v); });
        case 3:
            return readBack(
                r, w, [](Reader& x) { return x.u64(); }, [](Writer& x, auto v) { x.u64(v); });
        case 4:
            return readBack(
                r, w,
                [&](Reader& x) {
                    Bytes v = x.fixed(arg * 3);
                    if (x.ok()) FUZZ_CHECK(v.size() == arg * 3);
                    return v;
                },
                [](Writer& x, const Bytes& v) { x.raw(v.data(), v.size()); });
        case 5: {
            std::array<std::uint8_t, SaltSize> salt;
            salt.fill(0xA5);
            const auto untouched = salt;
            if (!r.fixed(salt)) {
                FUZZ_CHECK(salt == untouched && !r.ok());
                return false;
            }
            w.raw(salt);
            return true;
        }
        case 6:
            return readBack(
                r, w, [](Reader& x) { return x.bytes(); },
                [](Writer& x, const Bytes& v) { x.bytes(v); });
        case 7:
            return readBack(
                r, w, [](Reader& x) { return x.str(); },
                [](Writer& x, const std::string& v) { x.str(v); });
        case 8:
            return readBack(
                r, w,
                [&](Reader& x) {
                    Bytes v = x.rest();
                    if (x.ok()) FUZZ_CHECK(x.position() == len);
                    return v;
                },
                [](Writer& x, const Bytes& v) { x.raw(v.data(), v.size()); });
        case 9: {
            Endpoint ep;
            const bool got = r.endpoint(ep);
            FUZZ_CHECK(got == r.ok());
            // The stand-alone reader applies the same rules to the same bytes.
            if (wasOk) {
                Endpoint alone;
                std::size_t used = 0;
                const bool aloneGot = parseEndpoint(buf + before, len - before, alone, used);
                FUZZ_CHECK(aloneGot == got);
                if (got) {
                    FUZZ_CHECK(sameEndpoint(alone, ep));
                    FUZZ_CHECK(used == r.position() - before);
                    FUZZ_CHECK(used == (ep.Fam == FamIPv6 ? 19u : 7u));
                }
            }
            if (!got) return false;
            w.endpoint(ep);
            return true;
        }
        case 10: {
            std::vector<Endpoint> list(1);
            const bool got = r.endpoints(list, arg);
            FUZZ_CHECK(got == r.ok());
            if (!got) return false;
            FUZZ_CHECK(list.size() <= arg);
            w.endpoints(list);
            return true;
        }
        case 11: {
            std::vector<std::uint32_t> list{0xDEADBEEF};
            const bool got = r.ips(list, arg);
            FUZZ_CHECK(got == r.ok());
            if (!got) {
                // A count over the limit fails before any entry is read and
                // leaves the list as it was.
                if (wasOk && before < len && buf[before] > arg)
                    FUZZ_CHECK(list.size() == 1 && list[0] == 0xDEADBEEF);
                return false;
            }
            FUZZ_CHECK(list.size() <= arg);
            w.ips(list);
            return true;
        }
        case 12: {
            const bool got = r.need(arg * 5);
            FUZZ_CHECK(got == (wasOk && len - before >= arg * 5));
            FUZZ_CHECK(r.position() == before);
            return got;
        }
        case 13: {
            // A u16-counted list of texts, the form of the larger lists.
            std::vector<std::string> list;
            const bool got = r.list<std::uint16_t>(list, arg, [](Reader& rr, std::string& s) {
                s = rr.str();
                return rr.ok();
            });
            FUZZ_CHECK(got == r.ok());
            if (!got) return false;
            FUZZ_CHECK(list.size() <= arg);
            w.list<std::uint16_t>(list, arg, [](Writer& ww, const std::string& s) { ww.str(s); });
            return true;
        }
        default: {
            const bool done = r.done();
            FUZZ_CHECK(done == (r.ok() && r.position() == len));
            return done;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t steps = data[0] % 33;
    if (size < 1 + steps) return 0;
    const std::uint8_t* script = data + 1;
    const orvix::fuzz::ExactCopy buffer(data + 1 + steps, size - 1 - steps);
    const std::uint8_t* buf = buffer.data();
    const std::size_t len = buffer.size();

    Reader r(buf, len);
    Writer w;
    bool everFailed = false;
    for (std::size_t i = 0; i < steps; ++i) {
        const std::size_t before = r.position();
        const bool wasOk = r.ok();
        step(script[i], r, buf, len, w);
        if (!wasOk) {
            // A failed reader stays failed and does not move.
            FUZZ_CHECK(!r.ok());
            FUZZ_CHECK(r.position() == before);
        }
        if (!r.ok()) everFailed = true;
        FUZZ_CHECK(r.ok() != everFailed);
        FUZZ_CHECK(r.remaining() == (r.ok() ? len - r.position() : 0));
        if (r.ok()) {
            FUZZ_CHECK(r.position() <= len);
            FUZZ_CHECK(w.ok());
            FUZZ_CHECK(w.data() == Bytes(buf, buf + r.position()));
        }
    }
    return 0;
}
