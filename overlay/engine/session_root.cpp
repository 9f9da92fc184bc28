// The X25519 session root shared by the coordinator and the peer sessions.
#include "overlay/engine/engine_impl.h"
#include "overlay/protocol/crypto.h"

namespace orvix {

Bytes sessionRootX(const std::vector<Bytes>& dhValues, const std::vector<Bytes>& publicKeys) {
    Bytes input;
    for (const Bytes& dh : dhValues) {
        input.push_back(static_cast<std::uint8_t>(dh.size() & 0xff));
        input.insert(input.end(), dh.begin(), dh.end());
    }
    for (const Bytes& key : publicKeys) {
        // A short key would shift every later byte and be read past.
        if (key.size() != 32) return {};
        input.push_back(32);
        input.insert(input.end(), key.begin(), key.end());
    }
    return sha256(input.data(), input.size());
}

}  // namespace orvix
