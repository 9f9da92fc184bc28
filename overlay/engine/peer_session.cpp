// A peer's two sessions from a completed punch exchange: the root from the
// four X25519 agreements (or the network key), the fingerprint that lets a
// repeated exchange keep the running sessions, and the keys themselves.
#include <algorithm>
#include <exception>

#include "overlay/engine/engine_impl.h"
#include "overlay/protocol/ids.h"

namespace orvix {

namespace {

constexpr std::size_t kRootTagBytes = 8;
// Re-keyings one exchange may go through before it is started afresh.
constexpr std::size_t kMaxSpentKeys = 32;

Bytes keyBytes(const X25519Bytes& key) { return Bytes(key.begin(), key.end()); }

}  // namespace

void Engine::Impl::derivePeerSession(Peer& p) {
    if (!p.initSaltSet || !p.respSaltSet) return;
    const bool initiator = deviceID > p.MAC;
    const std::string initiatorMac = formatMac(initiator ? deviceID : p.MAC);
    const std::string responderMac = formatMac(initiator ? p.MAC : deviceID);
    const std::string peerMac = formatMac(p.MAC);

    Bytes root = keys.EncKey;
    std::string rootTag;
    std::string error;
    if (!identity.valid) {
        error = "local identity missing";
    } else if (!p.eph.valid) {
        error = "ephemeral key generation failed";
    } else if (!p.peerStaticSet) {
        error = "peer sent no X25519 keys";
    } else {
        Bytes ee, es, se, ss;
        if (!x25519Shared(p.eph, p.peerEphPub, ee))
            error = "x25519 shared(eph, peerEph): " + x25519LastError();
        else if (!x25519Shared(p.eph, p.peerStaticPub, es))
            error = "x25519 shared(eph, peerStatic): " + x25519LastError();
        else if (!x25519Shared(identity, p.peerEphPub, se))
            error = "x25519 shared(static, peerEph): " + x25519LastError();
        else if (!x25519Shared(identity, p.peerStaticPub, ss))
            error = "x25519 shared(static, peerStatic): " + x25519LastError();
        if (error.empty()) {
            // Both sides list the values and keys in initiator-first order; the
            // mixed agreements therefore swap places on the responder.
            const Bytes ownEph = keyBytes(p.eph.Pub), peerEph = keyBytes(p.peerEphPub);
            const Bytes ownStatic = keyBytes(identity.Pub), peerStatic = keyBytes(p.peerStaticPub);
            Bytes x = initiator ? sessionRootX({ee, es, se, ss}, {ownEph, peerEph, ownStatic, peerStatic})
                                : sessionRootX({ee, se, es, ss}, {peerEph, ownEph, peerStatic, ownStatic});
            if (x.size() == 32) {
                root = std::move(x);
                rootTag = hexText(root.data(), kRootTagBytes);
            } else {
                error = "session root hash failed";
            }
        }
    }
    // Anyone holding the network key can read and forge such a session.
    if (!error.empty()) logLimited("p2p root fallback (" + peerMac + "): " + error, "p2p root fallback");

    const std::string fp = initiatorMac + ">" + responderMac + ":" +
                           hexText(p.initSalt.data(), SaltSize) + ":" +
                           hexText(p.respSalt.data(), SaltSize) + ":" + rootTag;
    if (fp == p.keyFP && p.sendSess.keyed() && p.recvSess.keyed()) {
        p.established = true;
        return;
    }
    // Keys once used must not come back with their counters at 0: an old
    // answer replayed (or forged by a member) changes nothing.
    if (std::find(p.spentKeyFPs.begin(), p.spentKeyFPs.end(), fp) != p.spentKeyFPs.end()) {
        trace("p2p session kept: " + peerMac + " (inputs already used)");
        return;
    }
    if (p.spentKeyFPs.size() >= kMaxSpentKeys) {
        // Too many re-keyings in one exchange: start over with fresh salts.
        resetPeerExchange(p);
        return;
    }

    SessionKeys sk;
    try {
        sk = deriveSessionKeys(root, Bytes(p.initSalt.begin(), p.initSalt.end()),
                               Bytes(p.respSalt.begin(), p.respSalt.end()), initiatorMac,
                               responderMac, "p2p");
    } catch (const std::exception& e) {
        fail(e.what());
        return;
    }
    trace("p2p session derived: " + peerMac + " root=" + (rootTag.empty() ? "password" : "x25519"));

    Session send, recv;
    if (!send.init(initiator ? sk.i2r : sk.r2i) || !recv.init(initiator ? sk.r2i : sk.i2r)) return;
    p.sendSess = std::move(send);
    p.recvSess = std::move(recv);
    p.keyFP = fp;
    p.established = true;
    p.roleInitiator = initiator;
    p.punchTries = 0;
    p.spentKeyFPs.push_back(fp);
}

}  // namespace orvix
