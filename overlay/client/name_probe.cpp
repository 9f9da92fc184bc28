/*
 * Turns the text of a network key into the network's display name over one small UDP exchange. The
 * decoded key gives the password, from which the network id and keys are derived, and the
 * coordinator's address. The same id and MAC key seal the request and later check the reply. Key
 * decoding, derivation and sealing all come before the socket is opened, so a bad key costs no
 * waiting.
 */
#include "overlay/client/name_probe.h"

#include <exception>

#include "overlay/client/probe_socket.h"
#include "overlay/protocol/crypto.h"
#include "overlay/protocol/ids.h"
#include "overlay/protocol/keys.h"
#include "overlay/protocol/messages.h"
#include "overlay/protocol/packet.h"
#include "overlay/protocol/sealing.h"
#include "overlay/protocol/secretkey.h"

namespace orvix {

namespace {

constexpr std::chrono::milliseconds kReplyWait{1200};
constexpr int kAttempts = 2;

// The sealed request, or empty when it cannot be built.
Bytes buildRequest(std::uint32_t networkId, const Keys& keys, std::uint64_t deviceId,
                   const Bytes& salt) {
    Discover request;
    // The copy takes its length from salt, which probeNetworkName has already checked to be
    // SaltSize bytes.
    std::copy(salt.begin(), salt.end(), request.Salt.begin());
    request.Timestamp = static_cast<std::uint64_t>(unixSeconds());
    request.WantName = true;
    const Header header = newHeader(TypeDiscover, networkId, deviceId == 0 ? 1 : deviceId, 0);
    const Bytes body = request.marshal();
    // The seal is computed with the header as well as the body, so the packet must be built from
    // this same header, unchanged.
    const Bytes sealed = sealHmac(keys.MacKey, header, body);
    if (sealed.empty()) return {};
    return buildPacket(header, sealed);
}

// The network name from a reply that carries the network's seal and id.
bool acceptReply(const std::uint8_t* data, std::size_t length, std::uint32_t networkId,
                 const Keys& keys, std::string& networkName) {
    Packet packet;
    if (!parsePacket(data, length, packet)) return false;
    // Type and network id are compared first, so an unrelated packet is dropped before any seal is
    // computed. The body is parsed only once the seal holds.
    if (packet.Header.Type != TypeDiscoverOk || packet.Header.NetworkID != networkId) return false;
    if (!openHmac(keys.MacKey, packet.Header, packet.Payload, packet.Tag)) return false;
    DiscoverOk reply;
    if (!DiscoverOk::parse(packet.Payload.data(), packet.Payload.size(), reply)) return false;
    if (reply.NetworkName.empty()) return false;
    networkName = reply.NetworkName;
    return true;
}

}  // namespace

bool probeNetworkName(const std::string& keyText, std::uint64_t deviceId, std::string& name) {
    SecretKey key;
    std::string error;
    if (!decodeSecretKey(keyText, key, error)) return false;

    const std::uint32_t networkId = deriveNetworkId(key.Password);
    if (networkId == 0) return false;
    Keys keys;
    try {
        keys = deriveNetworkKeys(key.Password, networkId);
    } catch (const std::exception&) {
        // The probe reports every failure as false, this one included.
        return false;
    }

    std::uint32_t coordinator = 0;
    if (!parseIpv4(key.Address, coordinator)) return false;

    const Bytes salt = randomBytes(SaltSize);
    if (salt.size() != SaltSize) return false;
    const Bytes request = buildRequest(networkId, keys, deviceId, salt);
    if (request.empty()) return false;

    ProbeSocket socket;
    if (!socket.open(kReplyWait)) return false;
    std::uint8_t buffer[MaxPacketSize];
    // Both attempts send the same bytes, with the same salt and timestamp. A time-out uses up an
    // attempt, and so does a datagram that acceptReply refuses.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (!socket.sendTo(coordinator, CoordinatorPort, request)) return false;
        const long n = socket.receive(buffer, sizeof buffer);
        // The -1 must be caught here, because the cast to size_t below would turn it into a huge
        // length.
        if (n < 0) continue;
        std::string networkName;
        if (acceptReply(buffer, static_cast<std::size_t>(n), networkId, keys, networkName)) {
            name = networkName;
            return true;
        }
    }
    return false;
}

}  // namespace orvix
