#include "overlay/protocol/session.h"

#include <algorithm>
#include <utility>

#include "overlay/protocol/crypto.h"
#include "overlay/protocol/deployment.h"

namespace orvix {

namespace {

static_assert(SessionReplayWindow <= 64, "the window is held in one 64-bit word");

// The replay decision for Seq s against the window (m, w), without storing
// it: true with the candidate maximum and window when s is new.
bool admitSeq(std::uint64_t s, std::uint64_t m, std::uint64_t w, std::uint64_t& newMax,
              std::uint64_t& newWindow) {
    if (s > m) {
        const std::uint64_t d = s - m;
        newWindow = d >= SessionReplayWindow ? 1 : ((w << d) | 1);
        newMax = s;
        return true;
    }
    const std::uint64_t d = m - s;
    if (d >= SessionReplayWindow || ((w >> d) & 1) != 0) return false;
    newWindow = w | (std::uint64_t{1} << d);
    newMax = m;
    return true;
}

// The header's 36-byte wire form, as marshalHeader writes it, into a stack
// buffer: marshalHeader returns a growing byte string, whose allocations
// cost more than the cipher itself for a small packet. The Session tests
// open sealed packets with marshalHeader's bytes as the additional data,
// which keeps the two forms equal.
using HeaderBytes = std::array<std::uint8_t, HeaderSize>;

void putBigEndian(std::uint8_t* at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
}

HeaderBytes headerBytes(const Header& h) {
    HeaderBytes b{};
    putBigEndian(&b[0], h.Magic, 2);
    b[2] = h.Version;
    b[3] = h.Type;
    putBigEndian(&b[4], h.NetworkID, 4);
    putBigEndian(&b[8], h.SrcID, 8);
    putBigEndian(&b[16], h.DstID, 8);
    putBigEndian(&b[24], h.Seq, 8);
    b[32] = h.Flags;
    b[33] = h.Reserved;
    putBigEndian(&b[34], h.PayloadLen, 2);
    return b;
}

}  // namespace

Session::~Session() { reset(); }

Session::Session(Session&& other) noexcept
    : cipher_(std::move(other.cipher_)),
      base_(other.base_),
      counter_(other.counter_),
      recvMax_(other.recvMax_),
      recvWindow_(other.recvWindow_) {
    other.clearState();
}

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        reset();
        cipher_ = std::move(other.cipher_);
        base_ = other.base_;
        counter_ = other.counter_;
        recvMax_ = other.recvMax_;
        recvWindow_ = other.recvWindow_;
        other.clearState();
    }
    return *this;
}

void Session::clearState() {
    secureWipe(base_.data(), base_.size());
    counter_ = 0;
    recvMax_ = 0;
    recvWindow_ = 0;
}

void Session::reset() {
    cipher_.reset();
    clearState();
}

bool Session::init(const Bytes& key) {
    reset();
    if (key.size() != GcmKeySize || !cipher_.setKey(key.data())) {
        reset();
        return false;
    }
    const Bytes salt(deploy::kNoncePrefixSalt.begin(), deploy::kNoncePrefixSalt.end());
    Bytes prefix = deriveKey(key, salt, "nonce-prefix", base_.size());
    if (prefix.size() != base_.size()) {
        reset();
        return false;
    }
    std::copy(prefix.begin(), prefix.end(), base_.begin());
    secureWipe(prefix.data(), prefix.size());
    return true;
}

std::array<std::uint8_t, GCMNonceSize> Session::nonceFor(std::uint64_t seq) const {
    std::array<std::uint8_t, GCMNonceSize> nonce{};
    std::copy(base_.begin(), base_.end(), nonce.begin());
    putBigEndian(&nonce[4], seq, 8);
    return nonce;
}

Bytes Session::encrypt(Header& header, const std::uint8_t* plaintext, std::size_t length) {
    if (!keyed()) return {};
    const std::uint64_t seq = counter_++;
    header.Seq = seq;
    header.PayloadLen = static_cast<std::uint16_t>(length + GcmTagSize);
    const bool fits = length <= SessionMaxPlaintext && (plaintext != nullptr || length == 0);
    Bytes out;
    if (fits) {
        const HeaderBytes aad = headerBytes(header);
        const auto nonce = nonceFor(seq);
        out.resize(length + GcmTagSize);
        if (cipher_.seal(nonce.data(), aad.data(), aad.size(), plaintext, length, out.data(),
                         out.data() + length)) {
            return out;
        }
    }
    // Refused: the same Seq serves the next packet.
    counter_ = seq;
    header.PayloadLen = 0;
    return {};
}

bool Session::decrypt(const Header& header, const std::uint8_t* payload, std::size_t length,
                      Bytes& plaintext, bool* replay) {
    if (replay != nullptr) *replay = false;
    if (!keyed() || length < GcmTagSize || payload == nullptr) return false;
    std::uint64_t newMax = 0;
    std::uint64_t newWindow = 0;
    if (!admitSeq(header.Seq, recvMax_, recvWindow_, newMax, newWindow)) {
        if (replay != nullptr) *replay = true;
        return false;
    }
    Header asSealed = header;
    asSealed.PayloadLen = static_cast<std::uint16_t>(length);
    const HeaderBytes aad = headerBytes(asSealed);
    const auto nonce = nonceFor(header.Seq);
    const std::size_t textLen = length - GcmTagSize;
    plaintext.resize(textLen);
    if (!cipher_.open(nonce.data(), aad.data(), aad.size(), payload, textLen, payload + textLen,
                      plaintext.data())) {
        secureWipe(plaintext.data(), plaintext.size());
        plaintext.clear();
        return false;
    }
    // Only an authentic packet moves the window, so a forged high Seq
    // cannot push honest packets out of it.
    recvMax_ = newMax;
    recvWindow_ = newWindow;
    return true;
}

}  // namespace orvix
