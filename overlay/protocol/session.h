// One direction of an AES-256-GCM channel: seals the packets one side sends
// or opens the packets it receives, under one 32-byte key. The nonce is a
// 4-byte prefix derived from the key followed by the packet's Seq; the whole
// 36-byte header is the additional data; the receiver keeps a 64-packet
// replay window. No lock: the owner serialises calls on one object.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "overlay/protocol/bytes.h"
#include "overlay/protocol/gcm_cipher.h"
#include "overlay/protocol/packet.h"

namespace orvix {

// Largest plaintext whose sealed size (plus the 16-byte tag) still fits
// the header's 16-bit PayloadLen.
inline constexpr std::size_t SessionMaxPlaintext = MaxPayloadSize - GcmTagSize;
// Width of the replay window: a Seq this far or farther below the highest
// one opened is refused as too old.
inline constexpr unsigned SessionReplayWindow = 64;

class Session {
public:
    Session() = default;
    ~Session();
    // A moved-from Session is unkeyed with all counters 0.
    Session(Session&& other) noexcept;
    Session& operator=(Session&& other) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Keys the Session with 32 bytes and restarts the send counter and the
    // replay window. False (and reset) for another size or a refusal.
    bool init(const Bytes& key);
    // Releases and wipes the key; every counter back to 0.
    void reset();
    // True between a successful init and the next reset.
    bool keyed() const { return cipher_.keyed(); }

    // Seals `length` plaintext bytes: sets header.Seq to the next counter
    // and header.PayloadLen to length + 16, authenticates the header and
    // returns ciphertext followed by the tag. Empty on failure: unkeyed
    // (header untouched), or refused, including a plaintext above
    // SessionMaxPlaintext (counter rolled back, PayloadLen 0).
    Bytes encrypt(Header& header, const std::uint8_t* plaintext, std::size_t length);

    // Opens a sealed payload received with `header`. True when it
    // authenticates and its Seq is new to the window; `plaintext` then holds
    // the bytes. A replayed or too old Seq gives false with *replay true; an
    // authentication failure gives false, an empty `plaintext` and leaves
    // the window as it was.
    bool decrypt(const Header& header, const std::uint8_t* payload, std::size_t length,
                 Bytes& plaintext, bool* replay = nullptr);

    // The 12-byte nonce of one Seq: the prefix, then Seq big-endian.
    std::array<std::uint8_t, GCMNonceSize> nonceFor(std::uint64_t seq) const;

private:
    void clearState();

    GcmCipher cipher_;
    std::array<std::uint8_t, 4> base_{};
    std::uint64_t counter_ = 0;
    std::uint64_t recvMax_ = 0;
    std::uint64_t recvWindow_ = 0;
};

}  // namespace orvix
