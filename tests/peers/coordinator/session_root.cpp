/*
 * Joins the length-prefixed agreement values and then the prefixed public keys into one buffer and
 * hashes it; callers must pass both lists in the client's order, or the roots differ.
 */
#include "tests/peers/coordinator/session_root.h"

#include "overlay/protocol/crypto.h"

namespace orvix::test {

Bytes sessionRootX(const std::vector<Bytes>& dhValues, const std::vector<Bytes>& publicKeys) {
    constexpr std::uint8_t kKeyLength = 32;
    Bytes input;
    for (const Bytes& v : dhValues) {
        input.push_back(static_cast<std::uint8_t>(v.size()));
        input.insert(input.end(), v.begin(), v.end());
    }
    for (const Bytes& k : publicKeys) {
        input.push_back(kKeyLength);
        input.insert(input.end(), k.begin(), k.end());
    }
    return sha256(input.data(), input.size());
}

}  // namespace orvix::test
