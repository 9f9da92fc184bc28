// Registration: admits a client that holds the network key, assigns its
// overlay addresses and sets up the coordinator session exactly as the
// client derives it (password root, or the X25519 root over both sides'
// ephemeral and static keys).
#include <algorithm>
#include <stdexcept>

#include "overlay/protocol/crypto.h"
#include "overlay/protocol/ids.h"
#include "overlay/protocol/keys.h"
#include "overlay/protocol/sealing.h"
#include "tests/peers/coordinator/coordinator_impl.h"
#include "tests/peers/coordinator/session_root.h"

namespace orvix::test {
namespace {

template <std::size_t N>
Bytes toBytes(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

// An absent or wrongly sized key gives false and leaves out untouched.
bool toKey(const Bytes& b, X25519Bytes& out) {
    if (b.size() != KeyFieldSize) return false;
    std::copy(b.begin(), b.end(), out.begin());
    return true;
}

}  // namespace

// The HMAC is checked before the body is parsed, so a sender without the network key is counted as
// dropped and never recorded. A valid request is noted first, then ignored, deferred or answered
// at once.
void TestCoordinator::Impl::onRegister(const Packet& p, const Endpoint& from) {
    RegisterReq req;
    if (!openHmac(keys.MacKey, p.Header, p.Payload, p.Tag) ||
        !RegisterReq::parse(p.Payload.data(), p.Payload.size(), req)) {
        ++counts.dropped;
        return;
    }
    ++counts.registrations;
    auto now = std::chrono::steady_clock::now();
    // Noted before the silent check and with the arrival time, so tests see requests that get no
    // answer and can measure the gaps between them.
    seen.push_back(SeenRegister{req, from, now});
    if (silent) return;
    std::uint64_t mac = p.Header.SrcID;
    if (registerDelay.count() > 0) {
        // The lambda holds its own copies because the packet is gone by the time runDeferred calls
        // it. The answer then uses the switches as they stand at that later moment, not at
        // arrival.
        deferred.push_back(Deferred{now + registerDelay,
                                    [this, req, mac, from] { answerRegister(req, mac, from); }});
        return;
    }
    answerRegister(req, mac, from);
}

// Works in the order status, address, key agreement, session keys, client record, reply. The
// record is touched only after the session keys have been derived, so a refusal or a failed
// agreement leaves an earlier session of the same client working.
void TestCoordinator::Impl::answerRegister(const RegisterReq& req, std::uint64_t mac,
                                           const Endpoint& from) {
    RegisterOk reply;
    reply.Status = registerStatus;
    reply.ProtoVersion = settings.protoVersion;
    Bytes salt = randomBytes(SaltSize);
    if (salt.size() != SaltSize) return;  // the client asks again
    std::copy(salt.begin(), salt.end(), reply.Salt.begin());
    reply.MTU = settings.mtu;
    reply.HeartbeatInterval = settings.heartbeatIntervalSec;
    reply.RelayEnabled = settings.relayEnabled ? 1 : 0;
    reply.PublicEndpoint = from;
    reply.ConfigVersion = settings.configVersion;
    reply.CIDR = settings.cidr;
    reply.DNS = settings.dns;
    reply.Routes = settings.routes;
    // Id 0 addresses the coordinator itself and can never be a member.
    if (reply.Status == StatusOK && mac == 0) reply.Status = StatusProtocolError;

    std::vector<std::uint32_t> ips;
    if (reply.Status == StatusOK) {
        ips = chooseAddresses(mac, req.RequestedIPs);
        if (ips.empty()) reply.Status = StatusNoIPAvailable;
    }
    // A refusal still carries the network settings and is sealed like any other answer, but it is
    // not kept for resending.
    if (reply.Status != StatusOK) {
        send(from, buildRegisterOk(mac, reply));
        ++counts.registerOks;
        return;
    }

    X25519Bytes clientEph{}, clientStatic{};
    // Both client keys must be well formed; one alone counts as none.
    bool clientKeys = toKey(req.ClientEphPub, clientEph) && toKey(req.ClientStaticPub, clientStatic);
    // With Always, a client that sent no keys still receives the server's, but the session root
    // stays the password one because there is nothing to agree with.
    bool sendKeys = serverKeys == ServerKeys::Always ||
                    (serverKeys == ServerKeys::WhenClientHasKeys && clientKeys);
    Bytes root = keys.EncKey;
    std::string rootName = "password";
    if (sendKeys) {
        X25519Key eph;
        if (!x25519Generate(eph)) return;
        const X25519Key& st = presentedStatic();
        reply.ServerEphPub = toBytes(eph.Pub);
        reply.ServerStaticPub = toBytes(st.Pub);
        if (clientKeys) {
            // The client's order: its ephemeral with ours, its ephemeral
            // with our static, its static with our ephemeral, static with
            // static; each agreement is the same value from our side.
            Bytes ee, es, se, ss;
            if (!x25519Shared(eph, clientEph, ee) || !x25519Shared(st, clientEph, es) ||
                !x25519Shared(eph, clientStatic, se) || !x25519Shared(st, clientStatic, ss)) {
                ++counts.dropped;
                return;
            }
            // The public keys alternate client and server, ephemeral pair first. The hash depends
            // on this order, so changing it gives a root the client does not share.
            root = sessionRootX({ee, es, se, ss}, {req.ClientEphPub, reply.ServerEphPub,
                                                   req.ClientStaticPub, reply.ServerStaticPub});
            rootName = "x25519";
        }
    }

    SessionKeys sk;
    try {
        // Both salts enter the derivation, and ours is drawn anew for each answer, so registering
        // again gives new session keys even under the password root.
        sk = deriveSessionKeys(root, toBytes(req.Salt), salt, formatMac(mac), "server", "srv");
    } catch (const std::runtime_error&) {
        ++counts.dropped;
        return;
    }
    // A client that registers again reuses its record, which keeps its place in the lists and its
    // heartbeat count.
    ClientState* c = findClient(mac);
    if (!c) {
        clients.push_back(std::make_unique<ClientState>());
        c = clients.back().get();
        c->info.mac = mac;
    }
    // The client sends with i2r and receives with r2i.
    if (!c->fromClient.init(sk.i2r) || !c->toClient.init(sk.r2i)) {
        // One direction may already hold the new key while the other does not, so the session is
        // given up as a whole.
        c->haveSession = false;
        ++counts.dropped;
        return;
    }
    c->haveSession = true;
    // Must run before the record is overwritten below. Registering again while online with the
    // same addresses does not move the generation, even if the endpoint or host name changed.
    if (!c->info.online || c->info.ips != ips) ++peersGeneration;
    c->info.online = true;
    c->info.ips = ips;
    c->info.endpoint = from;
    c->localEndpoints = req.LocalIPs;
    c->info.root = rootName;
    // Recorded whenever the client sent both keys, even if the session ended up on the password
    // root.
    c->info.staticPub = clientKeys ? req.ClientStaticPub : Bytes{};
    c->info.hostname = req.Hostname;
    c->info.os = req.OS;
    c->info.platform = req.Platform;
    c->info.serial = req.Serial;
    c->lastSeen = unixSeconds();
    // The kept ack was sealed under the previous session, so it must not be replayed into the new
    // one.
    c->lastAck.clear();

    reply.AssignedIPs = ips;
    reply.Peers = peersFor(mac);
    reply.PeersGeneration = peersGeneration;
    c->lastRegisterOk = buildRegisterOk(mac, reply);
    send(from, c->lastRegisterOk);
    ++counts.registerOks;
}

// Returns empty when the reply does not marshal or seal. With badRegisterHmac on, one flipped bit
// after sealing makes the client's HMAC check fail while the header stays intact.
Bytes TestCoordinator::Impl::buildRegisterOk(std::uint64_t mac, const RegisterOk& reply) {
    Header h = newHeader(TypeRegisterOk, networkId, 0, mac);
    Bytes body = reply.marshal();
    if (body.empty()) return {};
    Bytes sealed = sealHmac(keys.MacKey, h, body);
    if (sealed.empty()) return {};
    if (badRegisterHmac) sealed.back() ^= 0x01;
    return buildPacket(h, sealed);
}

std::vector<std::uint32_t> TestCoordinator::Impl::chooseAddresses(
    std::uint64_t mac, const std::vector<std::uint32_t>& requested) const {
    for (const auto& c : clients)
        if (c->info.mac == mac && !c->info.ips.empty()) return c->info.ips;
    // A /30 still has two host addresses between base and broadcast; longer prefixes have none.
    if (overlayPrefix > 30) return {};
    std::uint32_t mask = maskForPrefix(overlayPrefix);
    std::uint32_t broadcast = overlayBase | ~mask;
    // Offline clients are not skipped here, so their addresses stay reserved for their return.
    auto usable = [&](std::uint32_t a) {
        if ((a & mask) != overlayBase || a == overlayBase || a == broadcast) return false;
        for (const auto& c : clients)
            if (c->info.mac != mac && std::find(c->info.ips.begin(), c->info.ips.end(), a) != c->info.ips.end())
                return false;
        for (const auto& p : extraPeers)
            if (std::find(p.IPs.begin(), p.IPs.end(), a) != p.IPs.end()) return false;
        return true;
    };
    // A client that held an address before keeps it when it is still free.
    for (std::uint32_t a : requested)
        if (usable(a)) return {a};
    for (std::uint32_t a = overlayBase + 1; a < broadcast; ++a)
        if (usable(a)) return {a};
    return {};
}

}  // namespace orvix::test
