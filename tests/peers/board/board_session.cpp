// Peer sessions on the board: the X25519 root from the four agreements
// (or the network key), the fingerprint of the inputs, and the two
// sessions. Written from the definitions of the exchange, not taken from the
// engine, so that a divergence shows up as a failed decrypt in a test.
#include <stdexcept>

#include "overlay/protocol/crypto.h"
#include "overlay/protocol/hex_text.h"
#include "overlay/protocol/ids.h"
#include "tests/peers/board/board_impl.h"
#include "tests/peers/board/board_keys.h"

namespace orvix::test {

void TestBoard::Impl::derivePeerSession(BoardPeer& peer) {
    if (!peer.initSaltSet || !peer.respSaltSet) return;
    const bool initiator = deviceID > peer.mac;
    const std::uint64_t initiatorId = initiator ? deviceID : peer.mac;
    const std::uint64_t responderId = initiator ? peer.mac : deviceID;

    Bytes root = keys.EncKey;
    std::string rootTag;
    bool x25519Root = false;
    if (identity.valid && peer.eph.valid && peer.peerStaticSet) {
        Bytes ee, eS, sE, ss;  // own eph x peer eph, own eph x peer static, ...
        if (x25519Shared(peer.eph, peer.peerEphPub, ee) &&
            x25519Shared(peer.eph, peer.peerStaticPub, eS) &&
            x25519Shared(identity, peer.peerEphPub, sE) &&
            x25519Shared(identity, peer.peerStaticPub, ss)) {
            // es is initiator ephemeral x responder static: on the
            // initiator that is own eph x peer static, on the responder own
            // static x peer eph; se the other way round.
            std::vector<Bytes> dh = initiator ? std::vector<Bytes>{ee, eS, sE, ss}
                                              : std::vector<Bytes>{ee, sE, eS, ss};
            const Key32& ownEph = peer.eph.Pub;
            const Key32& ownStatic = identity.Pub;
            std::vector<Key32> pubs =
                initiator ? std::vector<Key32>{ownEph, peer.peerEphPub, ownStatic, peer.peerStaticPub}
                          : std::vector<Key32>{peer.peerEphPub, ownEph, peer.peerStaticPub, ownStatic};
            Bytes rootX = boardSessionRoot(dh, pubs);
            if (rootX.size() == 32) {
                root = rootX;
                rootTag = hexText(root.data(), 8);
                x25519Root = true;
            }
        }
    }

    std::string fp = formatMac(initiatorId) + ">" + formatMac(responderId) + ":" +
                     hexText(peer.initSalt.data(), peer.initSalt.size()) + ":" +
                     hexText(peer.respSalt.data(), peer.respSalt.size()) + ":" + rootTag;
    if (fp == peer.keyFP && peer.sendSess.keyed() && peer.recvSess.keyed()) {
        peer.established = true;
        return;
    }

    SessionKeys sk;
    try {
        sk = deriveSessionKeys(root, Bytes(peer.initSalt.begin(), peer.initSalt.end()),
                               Bytes(peer.respSalt.begin(), peer.respSalt.end()),
                               formatMac(initiatorId), formatMac(responderId), "p2p");
    } catch (const std::exception&) {
        return;
    }
    Session send, recv;
    if (!send.init(initiator ? sk.i2r : sk.r2i) || !recv.init(initiator ? sk.r2i : sk.i2r)) return;
    peer.sendSess = std::move(send);
    peer.recvSess = std::move(recv);
    peer.keyFP = fp;
    peer.root = x25519Root ? "x25519" : "password";
    peer.established = true;
    peer.punchTries = 0;
    ++peer.sessionsDerived;
    if (ssh) ssh->onNewSession(peer.mac);
}

}  // namespace orvix::test
