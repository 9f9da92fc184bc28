/*
 * Each derivation lays its inputs end to end in one buffer and hashes that buffer once with
 * SHA-256, so the order of the inputs is part of the result. A failure comes back as an empty
 * value or 0, which callers have to check before using the result as a key or an id.
 */
#include "tests/peers/board/board_keys.h"

#include "overlay/protocol/crypto.h"
#include "overlay/protocol/deployment.h"

namespace orvix::test {

Bytes boardSessionRoot(const std::vector<Bytes>& dh, const std::vector<X25519Bytes>& pubs) {
    Bytes input;
    for (const Bytes& v : dh) {
        input.push_back(static_cast<std::uint8_t>(v.size() % 256));
        input.insert(input.end(), v.begin(), v.end());
    }
    for (const X25519Bytes& k : pubs) {
        input.push_back(32);
        input.insert(input.end(), k.begin(), k.end());
    }
    return sha256(input.data(), input.size());
}

Bytes boardPunchTagKey(const X25519Key& identity, const X25519Bytes& peerStatic) {
    if (!identity.valid) return {};
    Bytes dh;
    if (!x25519Shared(identity, peerStatic, dh)) return {};
    Bytes input(deploy::kPunchTagLabel.begin(), deploy::kPunchTagLabel.end());
    input.insert(input.end(), dh.begin(), dh.end());
    Bytes key = sha256(input.data(), input.size());
    return key.size() == 32 ? key : Bytes{};
}

std::uint64_t boardDeviceIdForSerial(const std::string& serial) {
    Bytes input(deploy::kSerialLabel.begin(), deploy::kSerialLabel.end());
    input.insert(input.end(), serial.begin(), serial.end());
    Bytes d = sha256(input.data(), input.size());
    if (d.size() != 32) return 0;
    // Five shifts of 8 bits move the 0x02 up to bits 40 to 47: digest bytes 11 22 33 44 55 give
    // 0x021122334455.
    std::uint64_t id = 0x02;
    for (int i = 0; i < 5; ++i) id = (id << 8) | d[i];
    return id;
}

}  // namespace orvix::test
