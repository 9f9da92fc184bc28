// The peer data path: sealing payloads for a peer and sending them direct,
// through the coordinator's relay or to every candidate; the outbox of the
// program's datagrams; the pending queue while no session exists; opening
// what peers send, the relay's wrapper and the hand-over of datagrams to the
// program's handler.
#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "overlay/engine/engine_impl.h"
#include "overlay/protocol/ids.h"

namespace orvix {

namespace {

constexpr SteadyTime kPendingTTL = 3 * kSecond;
constexpr std::size_t kPendingMaxPkts = 64;
constexpr std::uint64_t kPendingMaxBytes = 262144;
constexpr int kDropsLogged = 5;
constexpr int kConsoleDecryptLogged = 10;
constexpr std::size_t kNoHandler = std::numeric_limits<std::size_t>::max();
// Packets a flush collects before it puts them out with one batch send.
constexpr std::size_t kCollectedMax = 64;
// Handler calls after which what the handler sent goes out, while the rest
// of the pass's datagrams still wait: a peer waiting for answers (a window
// of SSH frames) need not wait for the whole pass.
constexpr std::size_t kFlushEvery = 32;

// Receive drops logged by every engine of the process, by kind.
std::atomic<int> relayNoSession{0};
std::atomic<int> relayDecrypt{0};
std::atomic<int> relayParse{0};
std::atomic<int> relayUnknown{0};
std::atomic<int> payloadNoSession{0};
std::atomic<int> payloadDecrypt{0};
std::atomic<int> consoleDecrypt{0};

}  // namespace

bool Engine::Impl::sendDatagram(std::uint64_t id, const std::uint8_t* data, std::size_t length) {
    if (id == 0) return false;
    if (!data) length = 0;
    // While the engine thread runs, the own id stands still and the
    // datagram goes to the outbox, so the caller never waits for a pass.
    if (id != ownId.load()) {
        switch (outbox.push(id, data, length)) {
            case Outbox::Push::Queued: return true;
            case Outbox::Push::QueuedWake: sockEvent.raise(); return true;
            case Outbox::Push::QueuedFull: {
                std::lock_guard<std::recursive_mutex> lock(mu);
                flushOutbox();
                return true;
            }
            case Outbox::Push::Closed: break;
        }
    }
    std::lock_guard<std::recursive_mutex> lock(mu);
    if (id == deviceID) return false;
    if (!peerOrCreate(id)) return false;
    sendSessionToPeer(TypeDatagram, id, data, length);
    return true;
}

bool Engine::Impl::sendDatagramNow(std::uint64_t id, const std::uint8_t* data, std::size_t length) {
    // The engine thread's own sends (from its handlers) go through the
    // outbox as ever; and a re-entrant lock's try-lock would succeed for
    // its holder in the middle of a flush.
    if (std::this_thread::get_id() == engineThread.load()) return sendDatagram(id, data, length);
    std::unique_lock<std::recursive_mutex> lock(mu, std::try_to_lock);
    // A pass holds the state: the engine thread sends it after the pass.
    if (!lock.owns_lock()) return sendDatagram(id, data, length);
    // Every flush runs under the lock, so what the outbox holds now was
    // queued earlier and has not gone: a datagram of the same peer waits
    // behind it.
    if (id == 0 || outbox.holds(id)) return sendDatagram(id, data, length);
    if (!data) length = 0;
    if (id == deviceID) return false;
    if (!peerOrCreate(id)) return false;
    sendSessionToPeer(TypeDatagram, id, data, length);
    return true;
}

void Engine::Impl::flushOutbox() {
    outbox.takeAll(outgoing);
    if (outgoing.empty()) return;
    sendTogether([this] {
        for (const DatagramBatch::Item& item : outgoing.items()) {
            if (peerOrCreate(item.peer))
                sendSessionToPeer(TypeDatagram, item.peer, outgoing.bytesOf(item), item.length);
        }
    });
    outgoing.clear();
}

void Engine::Impl::collectSend(const Endpoint& to, const Bytes& packet) {
    collected.add(0, packet.data(), packet.size(), static_cast<std::uint32_t>(collectedTo.size()));
    collectedTo.push_back(to);
    if (collected.size() >= kCollectedMax) sendCollected();
}

void Engine::Impl::sendCollected() {
    const auto& items = collected.items();
    UdpSocket::Outgoing out[kCollectedMax];
    for (std::size_t first = 0; first < items.size(); first += kCollectedMax) {
        const std::size_t count = std::min(kCollectedMax, items.size() - first);
        for (std::size_t i = 0; i < count; ++i) {
            const DatagramBatch::Item& item = items[first + i];
            out[i] = UdpSocket::Outgoing{collectedTo[item.tag], collected.bytesOf(item), item.length};
        }
        sock.sendBatch(out, count);
    }
    collected.clear();
    collectedTo.clear();
}

void Engine::Impl::sendToPeer(std::uint64_t id, const Bytes& payload) {
    sendSessionToPeer(TypeData, id, payload);
}

void Engine::Impl::sendSessionToPeer(std::uint8_t type, std::uint64_t id, const Bytes& payload) {
    sendSessionToPeer(type, id, payload.data(), payload.size());
}

void Engine::Impl::sendSessionToPeer(std::uint8_t type, std::uint64_t id,
                                     const std::uint8_t* data, std::size_t length) {
    Peer* p = peer(id);
    if (!p) return;
    const SteadyTime now = steadyNow();
    if (!p->established || !p->sendSess.keyed()) {
        p->wantUntil = std::max(p->wantUntil, now + kPeerWantWindow);
        pushPending(*p, type, data, length, now);
        return;
    }
    Header h = newHeader(type, cfg.NetworkID, deviceID, id);
    const Bytes sealed = p->sendSess.encrypt(h, data, length);
    if (sealed.empty()) return;
    p->bytesSent += length;
    p->pktsSent += 1;
    p->lastSendData = now;
    const Bytes packet = buildPacket(h, sealed);
    if (p->directAlive(now) && p->endpoint.isValid()) {
        p->path = PathP2P;
        sendTo(p->endpoint, packet);
        return;
    }
    p->relayPkts += 1;
    p->path = PathRelay;
    if (relayEnabled) {
        sendRelay(id, packet);
    } else {
        for (const Endpoint& ep : p->Endpoints) sendTo(ep, packet);
    }
}

void Engine::Impl::pushPending(Peer& p, std::uint8_t type, const std::uint8_t* data,
                               std::size_t length, SteadyTime now) {
    auto& q = p.pending;
    std::size_t drop = 0;
    while (drop < q.size() && now - q[drop].at > kPendingTTL) p.pendingBytes -= q[drop++].data.size();
    while (drop < q.size() && (q.size() - drop >= kPendingMaxPkts ||
                               p.pendingBytes + length > kPendingMaxBytes))
        p.pendingBytes -= q[drop++].data.size();
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(drop));
    if (length > kPendingMaxBytes) return;
    q.push_back(PendingPkt{type, length ? Bytes(data, data + length) : Bytes(), now});
    p.pendingBytes += length;
}

void Engine::Impl::flushPending(std::uint64_t id) {
    Peer* p = peer(id);
    if (!p) return;
    std::vector<PendingPkt> queued;
    queued.swap(p->pending);
    p->pendingBytes = 0;
    const SteadyTime now = steadyNow();
    for (const PendingPkt& entry : queued)
        if (now - entry.at <= kPendingTTL) sendSessionToPeer(entry.typ, id, entry.data);
}

void Engine::Impl::sendRelay(std::uint64_t id, const Bytes& packet) {
    if (!c2s.keyed() || packet.empty()) return;
    Header h = newHeader(TypeRelayReq, cfg.NetworkID, deviceID, id);
    const Bytes sealed = c2s.encrypt(h, packet.data(), packet.size());
    if (sealed.empty()) return;
    sendTo(srv, buildPacket(h, sealed));
}

void Engine::Impl::onRelay(const Packet& pkt) {
    // The console client never reports relay drops.
    const bool quiet = options.console;
    if (!s2c.keyed()) {
        if (!quiet && firstTimes(relayNoSession, kDropsLogged))
            log("relay: no server session (s2c), packet dropped");
        return;
    }
    Bytes plain;
    if (!openFromCoordinator(pkt, plain, nullptr)) {
        if (!quiet && firstTimes(relayDecrypt, kDropsLogged)) log("relay: decrypt failed, packet dropped");
        return;
    }
    Packet inner;
    if (!parsePacket(plain.data(), plain.size(), inner)) {
        if (!quiet && firstTimes(relayParse, kDropsLogged)) log("relay: inner parse failed, packet dropped");
        return;
    }
    const Endpoint none;
    switch (inner.Header.Type) {
        case TypePunchInit: handlePunchInit(inner, none, true); break;
        case TypePunchResp: handlePunchResp(inner, none, true); break;
        case TypeData: handlePeerData(inner, none, true); break;
        case TypeDatagram: handlePeerDatagram(inner, none, true); break;
        default:
            if (!quiet && firstTimes(relayUnknown, kDropsLogged))
                log("relay: unknown inner type " + std::to_string(inner.Header.Type) + " from " +
                    formatMac(inner.Header.SrcID));
            break;
    }
}

bool Engine::Impl::recvPeerPayload(const Packet& pkt, const Endpoint& from, bool viaRelay,
                                   Bytes& plain) {
    const std::uint64_t src = pkt.Header.SrcID;
    if (src == 0 || src == deviceID) return false;
    // Looked up, never created: nothing that has not opened may grow the table.
    Peer* p = peer(src);
    if (!p || !p->recvSess.keyed()) {
        if (!options.console && firstTimes(payloadNoSession, kDropsLogged))
            log("peer payload: no recvSess from " + formatMac(src));
        return false;
    }
    if (!p->recvSess.decrypt(pkt.Header, pkt.Payload.data(), pkt.Payload.size(), plain)) {
        if (options.console) {
            if (firstTimes(consoleDecrypt, kConsoleDecryptLogged))
                log("peer data: decrypt failed (session keys diverged?)");
        } else if (firstTimes(payloadDecrypt, kDropsLogged)) {
            log("peer payload: decrypt failed from " + formatMac(src));
        }
        return false;
    }
    const SteadyTime now = steadyNow();
    p->pktsRecv += 1;
    p->lastRecv = now;
    p->lastRecvData = now;
    p->bytesRecv += plain.size();
    if (viaRelay) {
        p->relayPkts += 1;
        if (!p->directAlive(now)) p->path = PathRelay;
    } else if (!inOverlay(from)) {
        p->lastDirectRecv = now;
        notePeerEndpoint(*p, from, now);
        p->path = PathP2P;
    }
    return true;
}

void Engine::Impl::handlePeerDatagram(const Packet& pkt, const Endpoint& from, bool viaRelay) {
    if (!recvPeerPayload(pkt, from, viaRelay, rxPlain)) return;
    pktsIn += 1;
    bytesIn += rxPlain.size();
    const std::size_t handler = inboxHandler();
    if (handler == kNoHandler) return;
    // The handler runs after the pass has released the engine lock, so it
    // may send. A run of datagrams is one deferred call, and a new run
    // opens after any other call, so that every call keeps its place.
    if (inbox.runs.empty() || pendingCalls.size() != inboxRunCall) {
        inbox.runs.push_back(inbox.datagrams.size());
        pendingCalls.push_back([this, run = inbox.runs.size() - 1] { deliverRun(run); });
        inboxRunCall = pendingCalls.size();
    }
    inbox.datagrams.add(pkt.Header.SrcID, rxPlain.data(), rxPlain.size(),
                        static_cast<std::uint32_t>(handler));
}

std::size_t Engine::Impl::inboxHandler() {
    // The copy taken for this pass serves until the handler is replaced.
    if (inboxHandlerKnown && dgramGeneration.load() == inboxGeneration) return inboxHandlerSlot;
    DatagramHandler copy;
    {
        std::lock_guard<std::mutex> lock(dgramMu);
        copy = onDatagram;
        inboxGeneration = dgramGeneration.load();
    }
    inboxHandlerKnown = true;
    inboxHandlerSlot = kNoHandler;
    if (copy) {
        inbox.handlers.push_back(std::move(copy));
        inboxHandlerSlot = inbox.handlers.size() - 1;
    }
    return inboxHandlerSlot;
}

void Engine::Impl::takeInbox() {
    delivering.clear();
    delivering.swap(inbox);
    inboxHandlerKnown = false;
}

void Engine::Impl::deliverRun(std::size_t run) {
    const auto& items = delivering.datagrams.items();
    const std::size_t end = run + 1 < delivering.runs.size() ? delivering.runs[run + 1] : items.size();
    for (std::size_t i = delivering.runs[run]; i < end; ++i) {
        const DatagramBatch::Item& item = items[i];
        delivering.handlers[item.tag](item.peer, delivering.datagrams.bytesOf(item), item.length);
        if ((i + 1) % kFlushEvery == 0 && !outbox.empty()) {
            std::lock_guard<std::recursive_mutex> lock(mu);
            flushOutbox();
        }
    }
}

}  // namespace orvix
