// Application datagrams on the board: sealing toward a peer (direct while
// the direct path is alive, else through the relay, else at every
// candidate), a short queue while no session exists, and the receive side
// that records each datagram and hands it to the SSH service, to the
// service plugged in for its stream, or echoes it.
#include "station/board/ssh_frames.h"
#include "tests/peers/board/board_impl.h"

namespace orvix::test {

namespace {

constexpr auto kPendingTTL = std::chrono::seconds(3);
constexpr std::size_t kPendingMax = 64;

// xorshift32: a small deterministic choice for the loss switch.
std::uint32_t nextRandom(std::uint32_t& state) {
    std::uint32_t x = state ? state : 1;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    state = x;
    return x;
}

}  // namespace

bool TestBoard::Impl::sendDatagramLocked(std::uint64_t mac, const Bytes& data) {
    BoardPeer* peer = peerOrCreate(mac);
    if (peer == nullptr) return false;
    const BoardTime now = BoardClock::now();
    if (peer->established && peer->sendSess.keyed()) {
        sealAndSend(*peer, data, now);
        return true;
    }
    wantPeer(*peer, now);
    while (!peer->pending.empty() &&
           (peer->pending.size() >= kPendingMax || now - peer->pending.front().at > kPendingTTL))
        peer->pending.pop_front();
    peer->pending.push_back({data, now});
    return true;
}

void TestBoard::Impl::sealAndSend(BoardPeer& peer, const Bytes& data, BoardTime now,
                                  std::uint8_t type) {
    Header h = newHeader(type, networkId, deviceID, peer.mac);
    Bytes sealed = peer.sendSess.encrypt(h, data.data(), data.size());
    if (sealed.empty()) return;
    Bytes packet = buildPacket(h, sealed);
    peer.lastSendData = now;
    if (type == TypeDatagram) ++counts.datagramsSent;
    if (within(peer.lastDirectRecv, now, kDirectFresh) && peer.endpoint.isValid()) {
        peer.path = PathP2P;
        send(peer.endpoint, packet);
        return;
    }
    peer.path = PathRelay;
    if (relayEnabled) {
        sendRelay(peer.mac, packet);
    } else {
        sendToCandidates(peer, packet);
    }
}

void TestBoard::Impl::flushPending(BoardPeer& peer) {
    const BoardTime now = BoardClock::now();
    std::deque<BoardPeer::Queued> queued;
    queued.swap(peer.pending);
    for (const auto& q : queued)
        if (now - q.at <= kPendingTTL) sealAndSend(peer, q.data, now);
}

void TestBoard::Impl::handleDatagramPacket(const Packet& p, const std::optional<Endpoint>& from,
                                           bool viaRelay) {
    BoardPeer* peer = peerOrCreate(p.Header.SrcID);
    if (peer == nullptr) return;
    Bytes plain;
    bool replay = false;
    if (!peer->recvSess.keyed() ||
        !peer->recvSess.decrypt(p.Header, p.Payload.data(), p.Payload.size(), plain, &replay)) {
        ++counts.decryptFailures;
        counts.replaysRefused += replay;
        return;
    }
    const BoardTime now = BoardClock::now();
    noteAuthenticated(*peer, from, viaRelay, now);
    peer->lastRecvData = now;
    ++counts.datagramsReceived;
    if (settings.recordLimit > 0) {
        received.push_back({peer->mac, plain, viaRelay, packetArrived});
        if (received.size() > settings.recordLimit) received.pop_front();
    }

    if (ssh && !plain.empty() && plain[0] == sshStream) {
        Bytes frame(plain.begin() + 1, plain.end());
        deliverSshWithLoss(peer->mac, std::move(frame));
        return;
    }
    if (!plain.empty()) {
        if (auto service = streamHandlers.find(plain[0]); service != streamHandlers.end()) {
            const Bytes payload(plain.begin() + 1, plain.end());
            service->second(peer->mac, payload,
                            [this](std::uint64_t to, const Bytes& datagram) { sendDatagramLocked(to, datagram); });
            return;
        }
    }
    if (echo) sendDatagramLocked(peer->mac, plain);
}

// The loss switch sits between the data path and the SSH service, so the
// service itself behaves exactly as it would over a clean path.
void TestBoard::Impl::deliverSshWithLoss(std::uint64_t from, Bytes frame) {
    ++counts.sshFramesIn;
    if (sshLoss.dropPercent > 0 && nextRandom(lossState) % 100 < sshLoss.dropPercent) {
        ++counts.sshFramesDropped;
        return;
    }
    if (!heldFrame && sshLoss.reorderPercent > 0 &&
        nextRandom(lossState) % 100 < sshLoss.reorderPercent) {
        heldFrame = HeldFrame{from, std::move(frame), BoardClock::now()};
        return;
    }
    ssh->onFrame(from, frame, BoardClock::now());
    releaseHeldFrame();
}

void TestBoard::Impl::releaseHeldFrame() {
    if (!heldFrame) return;
    HeldFrame held = std::move(*heldFrame);
    heldFrame.reset();
    ssh->onFrame(held.from, held.frame, BoardClock::now());
}

}  // namespace orvix::test
