// Name probe: a key holder without a session asks for the network's display
// name with an HMAC-sealed Discover; the answer is sealed the same way.
#include "overlay/protocol/crypto.h"
#include "overlay/protocol/sealing.h"
#include "tests/peers/coordinator/coordinator_impl.h"

#include <algorithm>

namespace orvix::test {

void TestCoordinator::Impl::onDiscover(const Packet& p, const Endpoint& from) {
    Discover req;
    if (!openHmac(keys.MacKey, p.Header, p.Payload, p.Tag) ||
        !Discover::parse(p.Payload.data(), p.Payload.size(), req)) {
        ++counts.dropped;
        return;
    }
    ++counts.discovers;
    DiscoverOk reply;
    Bytes salt = randomBytes(SaltSize);
    if (salt.size() != SaltSize) return;
    std::copy(salt.begin(), salt.end(), reply.Salt.begin());
    reply.MTU = settings.mtu;
    reply.HeartbeatInterval = settings.heartbeatIntervalSec;
    reply.RelayEnabled = settings.relayEnabled ? 1 : 0;
    reply.ConfigVersion = settings.configVersion;
    reply.PublicEndpoint = from;
    if (req.WantName) reply.NetworkName = networkName;
    Header h = newHeader(TypeDiscoverOk, networkId, 0, p.Header.SrcID);
    Bytes body = reply.marshal();
    if (body.empty()) return;
    Bytes sealed = sealHmac(keys.MacKey, h, body);
    if (sealed.empty()) return;
    send(from, buildPacket(h, sealed));
}

}  // namespace orvix::test
