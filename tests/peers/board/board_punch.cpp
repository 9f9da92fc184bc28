// NAT hole punching on the board, in both roles: the larger device id
// initiates (campaigns of tries, keep-alive pokes), the smaller responds
// (answers, wakes, reverse probes). Punch messages carry salts and keys
// under the network HMAC, and a punch tag when the peer's static key is
// known; received ones are checked against the keys the board has pinned.
#include <algorithm>

#include "overlay/protocol/crypto.h"
#include "overlay/protocol/ids.h"
#include "overlay/protocol/sealing.h"
#include "tests/peers/board/board_impl.h"
#include "tests/peers/board/board_keys.h"

namespace orvix::test {

namespace {

constexpr auto kWantWindow = std::chrono::seconds(30);
// A campaign in numbers, at the earliest ticks: tries 1 to 8 go out at 0, 0.7, ... 4.9 s, the tick
// at 5.6 s only starts the pause, and the next try is due at 35.6 s. One wantPeer call lasts 30 s,
// so a second campaign needs the want to be renewed.
constexpr int kTriesPerCampaign = 8;
constexpr auto kTrySpacing = std::chrono::milliseconds(700);
constexpr auto kCampaignPause = std::chrono::seconds(30);
constexpr auto kWakePace = std::chrono::seconds(2);
constexpr auto kStaleLimit = std::chrono::seconds(30);
constexpr auto kWarmWindow = std::chrono::seconds(30);
constexpr auto kPokeSpacing = std::chrono::seconds(5);
constexpr auto kProbeSpacing = std::chrono::seconds(5);

bool drawSalt(Salt16& out) {
    Bytes s = randomBytes(out.size());
    if (s.size() != out.size()) return false;
    std::copy(s.begin(), s.end(), out.begin());
    return true;
}

// Both keys go into a punch message only when both pairs are usable.
template <typename Message>
void fillKeys(Message& m, const X25519Key& identity, const X25519Key& eph) {
    if (!identity.valid || !eph.valid) return;
    m.EphPub = eph.Pub;
    m.StaticPub = identity.Pub;
    m.HasKeys = true;
}

// What an accepted punch message carried, for the test to look at.
template <typename Message>
void notePunch(BoardPeer& peer, const Message& m) {
    ++peer.punchesSeen;
    if (!m.HasKeys) return;
    ++peer.punchesWithKeys;
    if (m.AuthTag.size() == 32) ++peer.punchesWithTag;
}

// The peer's keys of the current exchange, when the message carries them.
template <typename Message>
void storeKeys(BoardPeer& peer, const Message& m) {
    if (!m.HasKeys) return;
    peer.peerEphPub = m.EphPub;
    peer.peerStaticPub = m.StaticPub;
    peer.peerStaticSet = true;
}

}  // namespace

// Collects the coordinator's endpoints, then the told ones, then the one last heard from. Invalid
// entries and repeats are dropped, so sendToCandidates sends one copy to each address even when
// several sources name it.
std::vector<Endpoint> BoardPeer::candidates() const {
    std::vector<Endpoint> all;
    auto add = [&all](const Endpoint& ep) {
        if (!ep.isValid()) return;
        for (const Endpoint& e : all)
            if (sameEndpoint(e, ep)) return;
        all.push_back(ep);
    };
    for (const Endpoint& ep : coordinatorEps) add(ep);
    for (const Endpoint& ep : toldEps) add(ep);
    add(endpoint);
    return all;
}

void TestBoard::Impl::wantPeer(BoardPeer& peer, BoardTime now) {
    // Taking the maximum means a new request can extend the window but not shorten it.
    peer.wantUntil = std::max(peer.wantUntil, now + kWantWindow);
}

void TestBoard::Impl::punchTick(BoardTime now) {
    for (auto& [mac, peer] : peers) punchPeer(*peer, now);
}

// Decides what one tick sends to one peer. A live session gets at most a poke or a probe and
// returns; a stale one is reset and falls through to the campaign code below in the same tick.
void TestBoard::Impl::punchPeer(BoardPeer& peer, BoardTime now) {
    const bool initiator = deviceID > peer.mac;
    const bool directAlive = within(peer.lastDirectRecv, now, kDirectFresh);
    if (peer.established) {
        // The kNever test keeps the sentinel out of the subtraction. A silence of exactly 30 s is
        // still accepted; anything longer resets.
        if (peer.lastRecv != kNever && now - peer.lastRecv > kStaleLimit) {
            resetExchange(peer, now);
        } else {
            // The later of the two data times decides whether the session is kept warm. Accepted
            // punches move lastRecv but not these, so pokes and probes cannot prolong themselves
            // once data has stopped.
            BoardTime lastData = std::max(peer.lastSendData, peer.lastRecvData);
            if (!within(lastData, now, kWarmWindow - std::chrono::nanoseconds(1))) return;
            if (!initiator) {
                sendProbe(peer, now);
            } else if (!within(peer.lastPokeAt, now, kPokeSpacing - std::chrono::nanoseconds(1))) {
                peer.lastPokeAt = now;
                // The relay gets a copy only while no recent packet has arrived directly.
                sendPunchInit(peer, PunchInitKeepalive, relayEnabled && !directAlive);
            }
            return;
        }
    }
    const bool wanted = peer.wantUntil != kNever && peer.wantUntil > now;
    if (!initiator) {
        // The responder does not campaign itself; its wake makes the initiator call wantPeer and
        // start one.
        if (wanted) sendWake(peer, now);
        return;
    }
    if (!wanted || now < peer.nextPunchAt) return;
    if (peer.punchTries < kTriesPerCampaign) {
        ++peer.punchTries;
        peer.nextPunchAt = now + kTrySpacing;
        // The first try goes to the candidates alone; from the second on, the relay carries a copy
        // too.
        sendPunchInit(peer, PunchInitCampaign, relayEnabled && peer.punchTries > 1);
    } else {
        peer.punchTries = 0;
        peer.nextPunchAt = now + kCampaignPause;
    }
}

// Drops everything bound to the old salts, so the next init opens a new exchange. Pins, the peer's
// static key and its endpoints stay, which lets that init be tagged and addressed. Setting
// nextPunchAt to now allows punchPeer to send it in the same tick.
void TestBoard::Impl::resetExchange(BoardPeer& peer, BoardTime now) {
    peer.established = false;
    peer.sendSess.reset();
    peer.recvSess.reset();
    peer.keyFP.clear();
    peer.initSaltSet = false;
    peer.respSaltSet = false;
    peer.path = PathUnknown;
    peer.punchTries = 0;
    peer.nextPunchAt = now;
}

// Body layout is the fields followed by an optional 32-byte tag, and the HMAC covers both. The tag
// has to come last because verifyPunch cuts it off the end. The header goes into both
// computations, so it must be final before this call. The key from the current exchange is
// preferred over the pin; with neither, or without an own identity, the message goes out untagged.
// Empty when sealing fails.
Bytes TestBoard::Impl::buildPunchPacket(Header h, const Bytes& fields, const BoardPeer& peer) {
    Bytes body = fields;
    const Key32* peerStatic = nullptr;
    if (peer.peerStaticSet) {
        peerStatic = &peer.peerStaticPub;
    } else if (auto it = pins.find(peer.mac); it != pins.end()) {
        peerStatic = &it->second;
    }
    if (peerStatic != nullptr && identity.valid) {
        Bytes key = boardPunchTagKey(identity, *peerStatic);
        Bytes tag = key.empty() ? Bytes{} : sealPunchTag(key, h, fields);
        if (tag.size() == 32) body.insert(body.end(), tag.begin(), tag.end());
    }
    Bytes sealed = sealHmac(keys.MacKey, h, body);
    if (sealed.empty()) return {};
    return buildPacket(h, sealed);
}

void TestBoard::Impl::sendToCandidates(BoardPeer& peer, const Bytes& packet) {
    for (const Endpoint& ep : peer.candidates()) send(ep, packet);
}

void TestBoard::Impl::sendPunchInit(BoardPeer& peer, std::uint8_t kind, bool relayCopy) {
    // A keep-alive repeats the salt and key pair of the running exchange, so the responder
    // recognises it and keeps its session. Other kinds, or a keep-alive with no salt yet, draw new
    // ones. These are stored in the peer before sending because derivePeerSession needs them when
    // the response arrives.
    if (!(kind == PunchInitKeepalive && peer.initSaltSet)) {
        if (!drawSalt(peer.initSalt)) return;
        peer.initSaltSet = true;
        peer.eph.clear();
        // Without a valid pair here, fillKeys leaves the keys out and derivePeerSession falls back
        // to the network key as root.
        if (identity.valid) x25519Generate(peer.eph);
    }
    sendPunchInitMessage(peer, peer.initSalt, kind, peer.eph, relayCopy);
}

void TestBoard::Impl::sendWake(BoardPeer& peer, BoardTime now) {
    // punchPeer calls this on each tick while the peer is wanted, so the pace is kept here. The
    // time is noted before the salt is drawn, so a failed draw also waits for the next slot.
    if (within(peer.lastWakeAt, now, kWakePace - std::chrono::nanoseconds(1))) return;
    peer.lastWakeAt = now;
    // A wake's salt and key pair are not kept: the exchange starts with the
    // initiator's campaign.
    Salt16 salt{};
    if (!drawSalt(salt)) return;
    X25519Key wakeEph{};
    if (identity.valid) x25519Generate(wakeEph);
    sendPunchInitMessage(peer, salt, PunchInitWake, wakeEph, relayEnabled);
}

Bytes TestBoard::Impl::punchInitPacket(BoardPeer& peer, const Salt16& salt, std::uint8_t kind,
                                       const X25519Key& eph, std::uint64_t timestamp) {
    PunchInit pi;
    pi.Salt = salt;
    pi.Timestamp = timestamp;
    pi.Type = kind;
    fillKeys(pi, identity, eph);
    return buildPunchPacket(newHeader(TypePunchInit, networkId, deviceID, peer.mac), pi.marshal(),
                            peer);
}

void TestBoard::Impl::sendPunchInitMessage(BoardPeer& peer, const Salt16& salt, std::uint8_t kind,
                                           const X25519Key& eph, bool relayCopy) {
    constexpr std::size_t kKeptPunchInits = 64;
    Bytes packet = punchInitPacket(peer, salt, kind, eph, static_cast<std::uint64_t>(unixSeconds()));
    if (packet.empty()) return;
    // Keeps the 64 newest packets: the 65th pushes out the first. One message counts once in
    // punchInitsSent, however many candidates it goes to.
    if (peer.sentPunchInits.size() == kKeptPunchInits) peer.sentPunchInits.pop_front();
    peer.sentPunchInits.push_back(packet);
    ++counts.punchInitsSent;
    sendToCandidates(peer, packet);
    if (relayCopy) sendRelay(peer.mac, packet);
}

// Repeats the responder's answer unasked while nothing arrives directly, to open a direct path. It
// reuses respSalt, so an initiator that still holds the same exchange computes the same
// fingerprint and keeps its sessions instead of deriving new ones.
void TestBoard::Impl::sendProbe(BoardPeer& peer, BoardTime now) {
    if (!peer.respSaltSet || within(peer.lastDirectRecv, now, kDirectFresh)) return;
    if (within(peer.lastProbeAt, now, kProbeSpacing - std::chrono::nanoseconds(1))) return;
    peer.lastProbeAt = now;
    sendPunchResp(peer, Version, std::nullopt, false);
}

void TestBoard::Impl::sendPunchResp(BoardPeer& peer, std::uint8_t version,
                                    const std::optional<Endpoint>& to, bool viaRelay) {
    // The arguments select the route: an endpoint in to receives the packet directly, viaRelay
    // sends it through the relay, and with neither it goes to all candidates.
    PunchResp pr;
    pr.Salt = peer.respSalt;
    pr.Status = 0;
    fillKeys(pr, identity, peer.eph);
    Header h = newHeader(TypePunchResp, networkId, deviceID, peer.mac);
    // Set before buildPunchPacket, since the tag and the HMAC are computed with this header.
    h.Version = version;
    Bytes packet = buildPunchPacket(h, pr.marshal(), peer);
    if (packet.empty()) return;
    ++counts.punchRespsSent;
    if (to) {
        send(*to, packet);
    } else if (!viaRelay) {
        sendToCandidates(peer, packet);  // a reverse probe
    }
    if (viaRelay) sendRelay(peer.mac, packet);
}

// The sender must carry a device id; keys that contradict a pin are
// refused; a tag, when present, must prove the static key. A key that
// passes is pinned (trust on first use).
bool TestBoard::Impl::verifyPunch(const Packet& p, bool hasKeys, const Key32& staticPub,
                                  const Bytes& authTag) {
    const std::uint64_t src = p.Header.SrcID;
    // Ids made by boardDeviceIdForSerial pass: 0x021122334455 >> 40 is 0x02. Any bit set above bit
    // 47 also fails the comparison.
    if ((src >> 40) != 0x02) return false;
    if (!hasKeys || !identity.valid) return true;
    auto pin = pins.find(src);
    if (pin != pins.end() && pin->second != staticPub) return false;
    // A sender that does not yet know our static key cannot compute a tag, so its first message
    // arrives without one and is accepted on the HMAC and the pin check. The payload size test
    // also guards the subtraction of 32 below.
    if (authTag.size() != 32 || p.Payload.size() < 32) {
        pins[src] = staticPub;
        return true;
    }
    Bytes key = boardPunchTagKey(identity, staticPub);
    if (key.empty()) return false;
    // The tag was computed over the fields alone, so it is cut off first: a payload of 100 bytes
    // leaves 68.
    Bytes fields(p.Payload.begin(), p.Payload.end() - 32);
    if (!openPunchTag(key, p.Header, fields, authTag)) return false;
    pins[src] = staticPub;
    ++counts.punchTagsVerified;
    return true;
}

void TestBoard::Impl::noteAuthenticated(BoardPeer& peer, const std::optional<Endpoint>& from,
                                        bool viaRelay, BoardTime now) {
    peer.lastRecv = now;
    // A relayed packet does not displace a direct path that is still fresh. A direct one makes its
    // source the peer's endpoint, so the board follows a peer whose address changes.
    if (viaRelay || !from) {
        ++peer.relayedPackets;
        if (!within(peer.lastDirectRecv, now, kDirectFresh)) peer.path = PathRelay;
        return;
    }
    ++peer.directPackets;
    peer.lastDirectRecv = now;
    peer.endpoint = *from;
    peer.path = PathP2P;
}

// HMAC, parse and identity checks of a received punch message; a refusal
// is counted.
template <typename Message>
bool TestBoard::Impl::acceptPunch(const Packet& p, Message& m) {
    // The order matters: the HMAC is checked before the payload is parsed, and verifyPunch runs
    // last because it writes the pin, so a message refused earlier leaves the pins as they were.
    if (openHmac(keys.MacKey, p.Header, p.Payload, p.Tag) &&
        Message::parse(p.Payload.data(), p.Payload.size(), m) &&
        verifyPunch(p, m.HasKeys, m.StaticPub, m.AuthTag))
        return true;
    ++counts.punchesRejected;
    return false;
}

// Inits can arrive more than once, since each goes to several candidates and perhaps the relay.
// The salt tells them apart: two copies of one try derive a single session and are answered twice,
// while a new salt replaces the exchange.
void TestBoard::Impl::handlePunchInit(const Packet& p, const std::optional<Endpoint>& from,
                                      bool viaRelay) {
    PunchInit pi;
    if (!acceptPunch(p, pi)) return;
    const BoardTime now = BoardClock::now();
    BoardPeer* peer = peerOrCreate(p.Header.SrcID);
    if (peer == nullptr) return;
    ++counts.punchInitsSeen;
    notePunch(*peer, pi);
    if (deviceID >= p.Header.SrcID) {
        // The sender is the responder: a wake. Our own schedule starts the
        // campaign on the next tick, and a direct wake also tells where the
        // responder can be reached before any peer list names it.
        wantPeer(*peer, now);
        if (from && !viaRelay) peer->endpoint = *from;
        return;
    }
    storeKeys(*peer, pi);
    if (peer->initSaltSet && pi.Salt == peer->initSalt) {
        // Reached with no response salt when an earlier draw failed; the repeated init is then a
        // second chance.
        if (!peer->respSaltSet && drawSalt(peer->respSalt)) peer->respSaltSet = true;
    } else {
        peer->initSalt = pi.Salt;
        peer->initSaltSet = true;
        peer->respSaltSet = drawSalt(peer->respSalt);
        // Sessions, fingerprint and key pair belong to the previous salt, so they go before
        // derivePeerSession runs. If deriving then fails, established stays false and no answer is
        // sent.
        peer->sendSess.reset();
        peer->recvSess.reset();
        peer->keyFP.clear();
        peer->established = false;
        peer->eph.clear();
        if (identity.valid) x25519Generate(peer->eph);
    }
    derivePeerSession(*peer);
    if (!peer->established) return;
    noteAuthenticated(*peer, from, viaRelay, now);
    // Answers the way the init came, through the relay or to its source address. The session
    // already stands by now, so the initiator's first data can be decrypted.
    sendPunchResp(*peer, p.Header.Version, viaRelay ? std::nullopt : from, viaRelay);
    flushPending(*peer);
}

void TestBoard::Impl::handlePunchResp(const Packet& p, const std::optional<Endpoint>& from,
                                      bool viaRelay) {
    PunchResp pr;
    if (!acceptPunch(p, pr)) return;
    if (p.Header.SrcID >= deviceID) return;  // only the responder answers
    BoardPeer* peer = peerOrCreate(p.Header.SrcID);
    if (peer == nullptr) return;
    ++counts.punchRespsSeen;
    notePunch(*peer, pr);
    storeKeys(*peer, pr);
    peer->respSalt = pr.Salt;
    peer->respSaltSet = true;
    // Does nothing unless an own init salt is set, so a response arriving after resetExchange does
    // not establish a session. The same salts and root as before keep the current sessions.
    derivePeerSession(*peer);
    if (!peer->established) return;
    noteAuthenticated(*peer, from, viaRelay, BoardClock::now());
    flushPending(*peer);
}

}  // namespace orvix::test
