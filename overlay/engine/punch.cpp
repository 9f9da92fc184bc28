// NAT hole punching: the per-peer schedule of campaigns, wakes, keep-alive
// pokes and reverse probes, the punch messages with their tag, and the
// checks that every received punch must pass before it touches a peer.
#include <algorithm>
#include <cstdio>

#include "overlay/engine/engine_impl.h"
#include "overlay/protocol/crypto.h"
#include "overlay/protocol/deployment.h"
#include "overlay/protocol/ids.h"
#include "overlay/protocol/sealing.h"

namespace orvix {

namespace {

constexpr SteadyTime kStaleAfter = 30 * kSecond;
constexpr SteadyTime kWarmWindow = 30 * kSecond;
constexpr SteadyTime kPokeSpacing = 5 * kSecond;
constexpr SteadyTime kProbeSpacing = 5 * kSecond;
constexpr SteadyTime kWakePace = 2 * kSecond;
constexpr SteadyTime kTrySpacing = 700 * kMillisecond;
constexpr SteadyTime kCampaignPause = 30 * kSecond;
constexpr int kTriesPerCampaign = 8;
constexpr int kRejectionsLogged = 3;
// Initiator salts a responder remembers per peer: far more than the tries
// of the campaigns a live session can outlast.
constexpr std::size_t kSeenInitSalts = 64;

using Key32 = std::array<std::uint8_t, 32>;

bool drawSalt(std::array<std::uint8_t, SaltSize>& salt) {
    const Bytes fresh = randomBytes(SaltSize);
    if (fresh.size() != SaltSize) return false;
    std::copy(fresh.begin(), fresh.end(), salt.begin());
    return true;
}

bool logRejection(int& counter) { return ++counter <= kRejectionsLogged; }

}  // namespace

void Engine::Impl::punchPeer(Peer& p, SteadyTime now, bool relay) {
    const bool responder = p.MAC >= deviceID;
    if (p.established) {
        if (p.lastRecv != 0 && now - p.lastRecv > kStaleAfter) {
            resetPeerExchange(p);
            p.path = PathUnknown;
            p.punchTries = 0;
            p.nextPunchAt = now;
            log("peer stale, re-punching: " + formatMac(p.MAC));
        } else {
            const SteadyTime latest = std::max(p.lastSendData, p.lastRecvData);
            if (latest == 0 || now - latest >= kWarmWindow) return;
            if (responder) {
                responderProbe(p, now);
                return;
            }
            if (p.lastPokeAt != 0 && now - p.lastPokeAt < kPokeSpacing) return;
            p.lastPokeAt = now;
            sendPunch(p, PunchInitKeepalive, relay && !p.directAlive(now));
            return;
        }
    }
    const bool wanted = p.wantUntil != 0 && p.wantUntil > now;
    if (responder) {
        if (wanted) wakeInitiator(p, now, relay);
        return;
    }
    if (!wanted || now < p.nextPunchAt) return;
    if (p.punchTries < kTriesPerCampaign) {
        p.punchTries += 1;
        p.nextPunchAt = now + kTrySpacing;
        sendPunch(p, PunchInitCampaign, relay && p.punchTries > 1);
    } else {
        p.punchTries = 0;
        p.nextPunchAt = now + kCampaignPause;
    }
}

void Engine::Impl::resetPeerExchange(Peer& p) {
    p.established = false;
    p.sendSess.reset();
    p.recvSess.reset();
    p.keyFP.clear();
    p.initSaltSet = false;
    p.respSaltSet = false;
    p.spentKeyFPs.clear();
}

bool Engine::Impl::punchTagKey(const Key32& peerStatic, Bytes& key) {
    if (!identity.valid) return false;
    Bytes dh;
    if (!x25519Shared(identity, peerStatic, dh)) return false;
    Bytes input(deploy::kPunchTagLabel.begin(), deploy::kPunchTagLabel.end());
    input.insert(input.end(), dh.begin(), dh.end());
    key = sha256(input.data(), input.size());
    return key.size() == 32;
}

Bytes Engine::Impl::sealPunch(const Header& h, const Bytes& fields, bool withTag,
                              const Key32& peerStatic) {
    Bytes key;
    if (!withTag || !identity.valid || !punchTagKey(peerStatic, key)) return fields;
    const Bytes tag = sealPunchTag(key, h, fields);
    if (tag.size() != TagSize) return fields;
    Bytes out = fields;
    out.insert(out.end(), tag.begin(), tag.end());
    return out;
}

Bytes Engine::Impl::sealWithPeer(const Header& h, const Bytes& fields, Peer& p) {
    Key32 key{};
    if (p.peerStaticSet)
        key = p.peerStaticPub;
    else if (!peerPinGet(p.MAC, key))
        return fields;
    return sealPunch(h, fields, true, key);
}

namespace {

// The sealed packet of one punch message; empty when a step fails.
template <typename Message>
Bytes punchPacket(Engine::Impl& e, Header h, const Message& m, Engine::Impl::Peer& p) {
    const Bytes fields = m.marshal();
    if (fields.empty()) return {};
    const Bytes body = sealHmac(e.keys.MacKey, h, e.sealWithPeer(h, fields, p));
    if (body.empty()) return {};
    return buildPacket(h, body);
}

template <typename Message>
void addKeys(Message& m, const X25519Key& identity, const X25519Key& eph) {
    if (!identity.valid || !eph.valid) return;
    m.EphPub = eph.Pub;
    m.StaticPub = identity.Pub;
    m.HasKeys = true;
}

// Every candidate, then the direct endpoint; sendTo drops what cannot be reached.
void sendToCandidates(Engine::Impl& e, const Engine::Impl::Peer& p, const Bytes& packet) {
    for (const Endpoint& ep : p.Endpoints) e.sendTo(ep, packet);
    if (p.endpoint.isValid()) e.sendTo(p.endpoint, packet);
}

}  // namespace

void Engine::Impl::sendPunch(Peer& p, std::uint8_t type, bool relay) {
    if (!(type == PunchInitKeepalive && p.initSaltSet)) {
        if (!drawSalt(p.initSalt)) return;
        p.initSaltSet = true;
        // A new exchange: its answers alone may key the sessions.
        p.respSaltSet = false;
        p.spentKeyFPs.clear();
        if (identity.valid) {
            p.eph = X25519Key{};
            if (!x25519Generate(p.eph)) {
                p.eph = X25519Key{};
                if (!options.console)
                    log("x25519 keypair generation failed — sessions derive from the password");
            }
        }
    }
    PunchInit m;
    m.Salt = p.initSalt;
    m.Timestamp = static_cast<std::uint64_t>(unixSeconds());
    m.Type = type;
    addKeys(m, identity, p.eph);
    const Bytes packet = punchPacket(*this, newHeader(TypePunchInit, cfg.NetworkID, deviceID, p.MAC), m, p);
    if (packet.empty()) return;
    sendToCandidates(*this, p, packet);
    if (relay) sendRelay(p.MAC, packet);
}

void Engine::Impl::wakeInitiator(Peer& p, SteadyTime now, bool relay) {
    if (p.lastWakeAt != 0 && now - p.lastWakeAt < kWakePace) return;
    p.lastWakeAt = now;
    PunchInit m;
    if (!drawSalt(m.Salt)) return;
    m.Timestamp = static_cast<std::uint64_t>(unixSeconds());
    m.Type = PunchInitWake;
    X25519Key once{};
    if (identity.valid && !x25519Generate(once)) once = X25519Key{};
    addKeys(m, identity, once);
    const Bytes packet = punchPacket(*this, newHeader(TypePunchInit, cfg.NetworkID, deviceID, p.MAC), m, p);
    if (packet.empty()) return;
    sendToCandidates(*this, p, packet);
    if (relay) sendRelay(p.MAC, packet);
}

void Engine::Impl::responderProbe(Peer& p, SteadyTime now) {
    if (!p.respSaltSet || p.directAlive(now)) return;
    if (p.lastProbeAt != 0 && now - p.lastProbeAt < kProbeSpacing) return;
    const bool first = p.lastProbeAt == 0;
    p.lastProbeAt = now;
    PunchResp m;
    m.Salt = p.respSalt;
    m.Status = 0;
    addKeys(m, identity, p.eph);
    const Bytes packet = punchPacket(*this, newHeader(TypePunchResp, cfg.NetworkID, deviceID, p.MAC), m, p);
    if (packet.empty()) return;
    sendToCandidates(*this, p, packet);
    if (first) log("reverse probe: no direct path yet, punching back at " + formatMac(p.MAC));
}

bool Engine::Impl::verifyPunch(const Header& h, const Bytes& payload, bool hasKeys,
                               const Key32& staticPub, const Bytes& tag, bool* pin) {
    // The key is pinned only once the peer table has taken the sender:
    // a punch the table turns away must leave no pin behind.
    const auto trust = [&] {
        if (pin)
            *pin = true;
        else
            peerPinSet(h.SrcID, staticPub);
    };
    if (pin) *pin = false;
    if ((h.SrcID >> 40) != 2) {
        if (logRejection(punchOddSrc)) {
            char hex[24];
            std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(h.SrcID));
            log(std::string("punch: src не похож на MAC устройства (") + hex + ") — отклонён");
        }
        return false;
    }
    if (!identity.valid) return true;
    const std::string mac = formatMac(h.SrcID);
    Key32 pinned{};
    const bool isPinned = peerPinGet(h.SrcID, pinned);
    const bool hasTag = tag.size() == TagSize && payload.size() >= TagSize;
    if (hasKeys && isPinned && pinned != staticPub) {
        if (logRejection(punchKeyChanged))
            log("peer identity key changed — punch отклонён: " + mac +
                " (смена ключа: удалите peers.known, чтобы принять новый)");
        return false;
    }
    if (isPinned && (!hasKeys || !hasTag)) {
        // Leaving the keys or the tag out must not pass for a pinned peer:
        // only the tag proves the sender holds the pinned key.
        if (logRejection(punchUnproven))
            log("punch без подтверждения закреплённого ключа — punch отклонён: " + mac);
        return false;
    }
    if (!hasKeys) return true;
    if (!hasTag) {
        trust();
        return true;
    }
    Bytes key;
    if (!punchTagKey(staticPub, key)) return false;
    const Bytes fields(payload.begin(), payload.end() - TagSize);
    if (!openPunchTag(key, h, fields, tag)) {
        if (logRejection(punchTagMismatch)) log("punch tag mismatch — punch отклонён: " + mac);
        return false;
    }
    trust();
    return true;
}

namespace {

// Takes the keys a punch message carries into the peer record.
template <typename Message>
void takeKeys(Engine::Impl& e, Engine::Impl::Peer& p, const Message& m) {
    if (!m.HasKeys) return;
    if (p.peerStaticSet && p.peerStaticPub != m.StaticPub)
        e.logLimited("peer identity key changed: " + formatMac(p.MAC), "peer identity key changed");
    p.peerEphPub = m.EphPub;
    p.peerStaticPub = m.StaticPub;
    p.peerStaticSet = true;
}

// Opens, parses and checks one punch message; false drops it. `pin` tells
// that its key is to be pinned once the sender has a record.
template <typename Message>
bool openPunch(Engine::Impl& e, const Packet& pkt, Message& m, bool& pin) {
    return openHmac(e.keys.MacKey, pkt.Header, pkt.Payload, pkt.Tag) &&
           Message::parse(pkt.Payload.data(), pkt.Payload.size(), m) &&
           e.verifyPunch(pkt.Header, pkt.Payload, m.HasKeys, m.StaticPub, m.AuthTag, &pin);
}

// An established peer's punch: when it came, and its path and endpoint
// when it came straight from outside the overlay.
void notePunchArrival(Engine::Impl& e, Engine::Impl::Peer& p, const Endpoint& from, bool viaRelay) {
    const SteadyTime now = steadyNow();
    p.lastRecv = now;
    if (!viaRelay && !e.inOverlay(from)) {
        p.lastDirectRecv = now;
        e.notePeerEndpoint(p, from, now);
        p.path = PathP2P;
    } else if (p.path == PathUnknown) {
        p.path = PathRelay;
    }
}

}  // namespace

void Engine::Impl::handlePunchInit(const Packet& pkt, const Endpoint& from, bool viaRelay) {
    PunchInit m;
    bool pin = false;
    if (!openPunch(*this, pkt, m, pin)) return;
    const std::uint64_t src = pkt.Header.SrcID;
    if (deviceID >= src) {
        // From the responder: a wake (or a stray); the own schedule answers it.
        if (Peer* p = peerFromPunch(src)) {
            if (pin) pinFromPunch(*p, m.StaticPub);
            notePeerWants(src);
        }
        return;
    }
    Peer* p = peerFromPunch(src);
    if (!p) return;
    if (pin) pinFromPunch(*p, m.StaticPub);
    const bool sameExchange = p->initSaltSet && p->initSalt == m.Salt;
    if (!sameExchange && p->initSaltSet) {
        // A new exchange resets the sessions of the one under way: not for a
        // salt already seen, nor for a punch older than the one the live
        // session came from. Once the exchange was dropped there is nothing
        // a replay could break.
        const bool seen = std::find(p->seenInitSalts.begin(), p->seenInitSalts.end(), m.Salt) !=
                          p->seenInitSalts.end();
        const bool live = p->established && p->recvSess.keyed();
        if (seen || (live && m.Timestamp < p->initTimestamp)) {
            logLimited("punch: old PunchInit refused, session kept: " + formatMac(src),
                       "punch: old PunchInit refused");
            return;
        }
    }
    takeKeys(*this, *p, m);

    if (sameExchange) {
        if (!p->respSaltSet) p->respSaltSet = drawSalt(p->respSalt);
    } else {
        if (p->seenInitSalts.size() >= kSeenInitSalts)
            p->seenInitSalts.erase(p->seenInitSalts.begin());
        p->seenInitSalts.push_back(m.Salt);
        p->initTimestamp = m.Timestamp;
        p->initSalt = m.Salt;
        p->initSaltSet = true;
        // Without a fresh salt of our own the new exchange must not key
        // anything: an old responder salt would bring back old keys.
        p->respSaltSet = drawSalt(p->respSalt);
        p->sendSess.reset();
        p->recvSess.reset();
        p->keyFP.clear();
        p->spentKeyFPs.clear();
        if (identity.valid && !x25519Generate(p->eph)) p->eph = X25519Key{};
    }
    derivePeerSession(*p);
    if (!p->established) return;

    notePunchArrival(*this, *p, from, viaRelay);

    PunchResp answer;
    answer.Salt = p->respSalt;
    answer.Status = 0;
    addKeys(answer, identity, p->eph);
    Header h = newHeader(TypePunchResp, cfg.NetworkID, deviceID, src);
    h.Version = pkt.Header.Version;
    const Bytes packet = punchPacket(*this, h, answer, *p);
    if (!packet.empty()) {
        if (viaRelay)
            sendRelay(src, packet);
        else
            sendTo(from, packet);
    }
    flushPending(src);
}

void Engine::Impl::handlePunchResp(const Packet& pkt, const Endpoint& from, bool viaRelay) {
    PunchResp m;
    bool pin = false;
    if (!openPunch(*this, pkt, m, pin)) return;
    const std::uint64_t src = pkt.Header.SrcID;
    if (src >= deviceID) return;
    Peer* p = peerFromPunch(src);
    if (!p) return;
    if (pin) pinFromPunch(*p, m.StaticPub);
    takeKeys(*this, *p, m);
    p->respSalt = m.Salt;
    p->respSaltSet = true;
    derivePeerSession(*p);
    if (!p->established) return;

    notePunchArrival(*this, *p, from, viaRelay);
    if (viaRelay) logLimited("peer reachable via relay only: " + formatMac(src), "peer reachable via relay only");
    flushPending(src);
}

}  // namespace orvix
