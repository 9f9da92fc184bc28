// The board as a client of the coordinator: registration as platform "rpi",
// the coordinator session, heartbeats, peer lists and keys, and the relay.
#include <stdexcept>

#include "overlay/protocol/crypto.h"
#include "overlay/protocol/ids.h"
#include "overlay/protocol/sealing.h"
#include "tests/peers/board/board_impl.h"
#include "tests/peers/board/board_keys.h"

namespace orvix::test {

namespace {

// Requests of one series share salt and ephemeral key, so whichever of
// them the coordinator answers, the reply matches what the board holds.
constexpr int kRequestsPerSeries = 4;
// With four requests to a series, requests go out at 0, 1, 2 and 3 seconds, and the one at 4
// seconds starts a new series with a fresh salt.
constexpr auto kRequestSpacing = std::chrono::milliseconds(1000);
// Shortest gap between two requests for the full peer list, however often acknowledgements show a
// new generation.
constexpr auto kResolvePace = std::chrono::seconds(3);

}  // namespace

void TestBoard::Impl::registerTick(BoardTime now) {
    // The session lapses after three heartbeat intervals without an acknowledgement: at the
    // initial 5 seconds, once the last one is more than 15 seconds old.
    if (registered && lastAck != kNever && now - lastAck > 3 * hbInterval) registered = false;
    if (registered || now < nextRegisterAt) return;
    if (registerSeriesLeft <= 0) {
        Bytes salt = randomBytes(SaltSize);
        // Returning before nextRegisterAt moves means the next pass simply tries again.
        if (salt.size() != SaltSize) return;
        std::copy(salt.begin(), salt.end(), registerSalt.begin());
        registerEph.clear();
        if (identity.valid) x25519Generate(registerEph);
        registerSeriesLeft = kRequestsPerSeries;
    }
    --registerSeriesLeft;
    sendRegister();
    nextRegisterAt = now + kRequestSpacing;
}

// Sealed with the network's MAC key, since no session exists yet. The timestamp is taken anew for
// each request, while salt and ephemeral key stay those of the series.
void TestBoard::Impl::sendRegister() {
    RegisterReq req;
    req.ProtoVersion = Version;
    req.Salt = registerSalt;
    req.Timestamp = static_cast<std::uint64_t>(unixSeconds());
    req.Hostname = settings.name;
    req.OS = "Linux (test board)";
    req.ClientVer = "test-board";
    req.Label = settings.name;
    req.Platform = "rpi";
    req.Serial = settings.serial;
    req.LocalIPs = {boundEp};
    // Asks for the addresses the coordinator gave last time; the list survives a restart of the
    // board.
    req.RequestedIPs = assignedIPs;
    // Both public keys go in or neither does, because the reply's key agreement needs the two
    // private halves.
    if (identity.valid && registerEph.valid) {
        req.ClientEphPub.assign(registerEph.Pub.begin(), registerEph.Pub.end());
        req.ClientStaticPub.assign(identity.Pub.begin(), identity.Pub.end());
    }
    Bytes body = req.marshal();
    if (body.empty()) return;
    Header h = newHeader(TypeRegister, networkId, deviceID, 0);
    Bytes sealed = sealHmac(keys.MacKey, h, body);
    if (sealed.empty()) return;
    send(coordinatorEp, buildPacket(h, sealed));
    ++counts.registerRequests;
}

// Turns an accepted reply into the coordinator session. An early return leaves the registration
// state as it was, so an unregistered board keeps sending requests.
void TestBoard::Impl::onRegisterOk(const Packet& p) {
    if (!openHmac(keys.MacKey, p.Header, p.Payload, p.Tag)) return;
    RegisterOk ok;
    if (!RegisterOk::parse(p.Payload.data(), p.Payload.size(), ok)) return;
    ++counts.registerOks;
    if (ok.Status != StatusOK) return;  // the series goes on

    // Without server keys in the reply, the session rests on the network's encryption key alone.
    // With both of them, the root comes from the key agreement below instead.
    Bytes root = keys.EncKey;
    if (ok.ServerEphPub.size() == 32 && ok.ServerStaticPub.size() == 32) {
        if (!identity.valid || !registerEph.valid) return;  // keys offered to a keyless board
        X25519Bytes se{}, ss{};
        std::copy(ok.ServerEphPub.begin(), ok.ServerEphPub.end(), se.begin());
        std::copy(ok.ServerStaticPub.begin(), ok.ServerStaticPub.end(), ss.begin());
        Bytes d1, d2, d3, d4;
        // Four agreements: ephemeral with ephemeral, ephemeral with static, static with ephemeral,
        // static with static. Their order, and that of the public keys, feeds into the root, so
        // both sides have to use the same one.
        if (!x25519Shared(registerEph, se, d1) || !x25519Shared(registerEph, ss, d2) ||
            !x25519Shared(identity, se, d3) || !x25519Shared(identity, ss, d4))
            return;
        root = boardSessionRoot({d1, d2, d3, d4}, {registerEph.Pub, se, identity.Pub, ss});
        if (root.size() != 32) return;
    }
    SessionKeys sk;
    try {
        sk = deriveSessionKeys(root, Bytes(registerSalt.begin(), registerSalt.end()),
                               Bytes(ok.Salt.begin(), ok.Salt.end()), macStr, "server", "srv");
    } catch (const std::exception&) {
        return;
    }
    // Built in locals and moved only when both directions are ready, so a failed init cannot leave
    // half a session. The board is the initiator: it sends under i2r and receives under r2i.
    Session send, recv;
    if (!send.init(sk.i2r) || !recv.init(sk.r2i)) return;
    c2s = std::move(send);
    s2c = std::move(recv);

    const BoardTime now = BoardClock::now();
    registered = true;
    registerSeriesLeft = 0;
    // Starts the lapse clock of registerTick, while the next line makes the first heartbeat due at
    // once.
    lastAck = now;
    nextHeartbeatAt = now;
    // The interval arrives in seconds, so 10 becomes 10000 ms. Zero keeps the current one, just as
    // an empty address list or an invalid endpoint leaves the old value below.
    if (ok.HeartbeatInterval != 0) hbInterval = std::chrono::milliseconds(ok.HeartbeatInterval * 1000);
    if (!ok.AssignedIPs.empty()) assignedIPs = ok.AssignedIPs;
    if (ok.PublicEndpoint.isValid()) publicEp = ok.PublicEndpoint;
    relayEnabled = ok.RelayEnabled != 0;
    // Stored together with the list it belongs to, so later acknowledgements can be compared
    // against it.
    peersGen = ok.PeersGeneration;
    applyPeerList(ok.Peers);
}

void TestBoard::Impl::heartbeatTick(BoardTime now) {
    if (!registered || now < nextHeartbeatAt) return;
    // Counted from now and not from the missed time, so a delayed pass sends one heartbeat and not
    // a burst.
    nextHeartbeatAt = now + hbInterval;
    Heartbeat hb;
    hb.ClientTime = static_cast<std::uint64_t>(unixSeconds());
    hb.LocalIPs = {boundEp};
    for (const auto& [mac, peer] : peers) {
        if (!peer->established) continue;
        // A path is reported as direct if a packet came straight from the peer within
        // kDirectFresh: 12 seconds ago still counts, 16 seconds ago is reported as relay.
        hb.Paths.push_back({mac, within(peer->lastDirectRecv, now, kDirectFresh) ? PathP2P : PathRelay});
    }
    Bytes body = hb.marshal();
    if (body.empty()) return;
    sendToCoordinator(TypeHeartbeat, 0, body);
    ++counts.heartbeats;
}

void TestBoard::Impl::onHeartbeatAck(const Packet& p) {
    if (!s2c.keyed()) return;
    Bytes plain;
    bool replay = false;
    if (!s2c.decrypt(p.Header, p.Payload.data(), p.Payload.size(), plain, &replay)) {
        // A replayed packet says nothing about the session, so it is just dropped. Any other
        // decryption failure is taken as a sign that the keys no longer match, and the board
        // registers again.
        if (!replay) reRegister();
        return;
    }
    HeartbeatAck ack;
    if (!HeartbeatAck::parse(plain.data(), plain.size(), ack)) return;
    ++counts.heartbeatAcks;
    if (ack.Status != StatusOK) {
        reRegister();
        return;
    }
    const BoardTime now = BoardClock::now();
    lastAck = now;
    if (ack.HeartbeatInterval != 0) hbInterval = std::chrono::milliseconds(ack.HeartbeatInterval * 1000);
    if (!ack.AssignedIPs.empty()) assignedIPs = ack.AssignedIPs;
    if (ack.PublicEndpoint.isValid()) publicEp = ack.PublicEndpoint;
    relayEnabled = ack.RelayEnabled != 0;
    // Without a generation the acknowledgement carries the list itself. Otherwise the list is
    // fetched when the numbers differ. peersGen moves only when the reply arrives, so a lost
    // request is repeated: with 7 held and 8 announced, an acknowledgement 2 seconds after the
    // request is held back, one after 5 seconds asks again.
    if (!ack.HaveGeneration) {
        applyPeerList(ack.Peers);
    } else if (ack.PeersGeneration != peersGen && !within(resolveAllAt, now, kResolvePace)) {
        resolveAllAt = now;
        Resolve r;
        r.Mode = ResolveAll;
        Bytes body = r.marshal();
        if (!body.empty()) sendToCoordinator(TypeResolve, 0, body);
    }
}

void TestBoard::Impl::onResolveOk(const Packet& p) {
    if (!s2c.keyed()) return;
    Bytes plain;
    if (!s2c.decrypt(p.Header, p.Payload.data(), p.Payload.size(), plain)) return;
    ResolveOk ok;
    if (!ResolveOk::parse(plain.data(), plain.size(), ok) || ok.Status != StatusOK) return;
    // Only a full list moves the generation. Taking it from a partial reply would hide the changes
    // that reply left out.
    if (ok.Mode == ResolveAll) peersGen = ok.Generation;
    applyPeerList(ok.Peers);
}

void TestBoard::Impl::onPeerKeys(const Packet& p) {
    if (!s2c.keyed()) return;
    Bytes plain;
    if (!s2c.decrypt(p.Header, p.Payload.data(), p.Payload.size(), plain)) return;
    PeerKeysMsg msg;
    if (!PeerKeysMsg::parse(plain.data(), plain.size(), msg)) return;
    for (const PeerKey& k : msg.Peers) {
        if (k.MAC == deviceID || k.MAC == 0) continue;
        // Kept even when the peer has no record yet, since peerOrCreate copies the pin into a
        // record made later. A newer key replaces the older one.
        pins[k.MAC] = k.StaticPub;
        if (BoardPeer* peer = findPeer(k.MAC)) {
            peer->peerStaticPub = k.StaticPub;
            peer->peerStaticSet = true;
        }
    }
}

// Makes registerTick start a new series at once, with a new salt and ephemeral key. The old
// session keys stay in use until onRegisterOk replaces them.
void TestBoard::Impl::reRegister() {
    registered = false;
    registerSeriesLeft = 0;
    nextRegisterAt = kNever;
}

// Peers are only added or updated: a board that forgets a peer would drop
// the session a test is still looking at.
void TestBoard::Impl::applyPeerList(const std::vector<PeerInfo>& list) {
    for (const PeerInfo& info : list) {
        BoardPeer* peer = peerOrCreate(info.MAC);
        if (peer == nullptr) continue;
        // Replaces the coordinator's candidates as a whole, so an empty list clears them.
        // Endpoints told by the test are kept apart in toldEps and stay.
        peer->coordinatorEps = info.Eps;
    }
}

// Needs the socket still open and mu held, as in stop(). Clearing `registered` keeps a second
// goodbye from going out.
void TestBoard::Impl::sendBye() {
    if (!registered || !c2s.keyed()) return;
    sendToCoordinator(TypeBye, 0, {});
    registered = false;
}

// A dst of 0 addresses the coordinator itself, while a relay request names the peer there. Only
// the keys are checked, not `registered`, so relaying goes on while the board registers anew.
void TestBoard::Impl::sendToCoordinator(std::uint8_t type, std::uint64_t dst, const Bytes& payload) {
    if (!c2s.keyed()) return;
    Header h = newHeader(type, networkId, deviceID, dst);
    Bytes sealed = c2s.encrypt(h, payload.data(), payload.size());
    if (sealed.empty()) return;
    send(coordinatorEp, buildPacket(h, sealed));
}

// The packet is already sealed for the peer; the coordinator session wraps it a second time.
void TestBoard::Impl::sendRelay(std::uint64_t peer, const Bytes& packet) {
    if (packet.empty()) return;
    sendToCoordinator(TypeRelayReq, peer, packet);
}

// Unwraps the coordinator's layer and hands the inner packet to the same handlers as direct
// traffic. They get no endpoint, because the datagram came from the coordinator and says nothing
// of the peer's own address. Inner types other than these three are ignored, so a relay packet
// cannot nest another.
void TestBoard::Impl::onRelay(const Packet& p) {
    if (!s2c.keyed()) return;
    Bytes plain;
    if (!s2c.decrypt(p.Header, p.Payload.data(), p.Payload.size(), plain)) return;
    Packet inner;
    if (!parsePacket(plain.data(), plain.size(), inner)) return;
    switch (inner.Header.Type) {
    case TypePunchInit: handlePunchInit(inner, std::nullopt, true); break;
    case TypePunchResp: handlePunchResp(inner, std::nullopt, true); break;
    case TypeDatagram: handleDatagramPacket(inner, std::nullopt, true); break;
    default: break;
    }
}

}  // namespace orvix::test
