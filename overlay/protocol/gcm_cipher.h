// An AES-256-GCM cipher keyed once: the key schedule is built when the key
// is set and kept until reset, so each packet only sets its nonce. Used by
// the Session (one per direction) and by the one-shot AEAD functions.
#pragma once

#include <cstddef>
#include <cstdint>

struct evp_cipher_ctx_st;

namespace orvix {

inline constexpr std::size_t GcmKeySize = 32;
inline constexpr std::size_t GCMNonceSize = 12;
inline constexpr std::size_t GcmTagSize = 16;

class GcmCipher {
public:
    GcmCipher() = default;
    ~GcmCipher();
    GcmCipher(GcmCipher&& other) noexcept;
    GcmCipher& operator=(GcmCipher&& other) noexcept;
    GcmCipher(const GcmCipher&) = delete;
    GcmCipher& operator=(const GcmCipher&) = delete;

    // Keys the cipher with 32 bytes at `key`, replacing any earlier key.
    // False (and unkeyed) when the platform refuses.
    bool setKey(const std::uint8_t* key);
    // Releases the key schedule; the cipher is unkeyed afterwards.
    void reset();
    bool keyed() const { return ctx_ != nullptr; }

    // Encrypts `length` bytes from `in` into `out` (room for length bytes)
    // and writes the 16-byte tag to `tag`. `out` may equal `in`.
    bool seal(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aadLen,
              const std::uint8_t* in, std::size_t length, std::uint8_t* out,
              std::uint8_t* tag);
    // Decrypts `length` bytes from `in` into `out` and checks the 16-byte
    // tag; false on a tag mismatch or refusal (then `out` holds garbage).
    bool open(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aadLen,
              const std::uint8_t* in, std::size_t length, const std::uint8_t* tag,
              std::uint8_t* out);

private:
    // Sets the nonce and direction, feeds the additional data and the input.
    bool start(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aadLen,
               const std::uint8_t* in, std::size_t length, std::uint8_t* out, int encrypt,
               int& written);
    // Completes the operation (for opening, the tag check) and checks that
    // exactly `length` bytes came out.
    bool finish(std::uint8_t* out, std::size_t length, int written);

    evp_cipher_ctx_st* ctx_ = nullptr;
};

}  // namespace orvix
