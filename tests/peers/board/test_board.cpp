// The thread-safe face of the test board: every call takes the board's
// lock for as long as it reads or changes the state.
#include <algorithm>

#include "overlay/protocol/crypto.h"
#include "overlay/protocol/ids.h"
#include "tests/peers/board/board_impl.h"
#include "tests/peers/board/board_keys.h"

namespace orvix::test {

namespace {

// Copies one peer's state into a view that stays valid after the lock is released. The caller must
// hold the board's lock, since the board thread changes the same record.
BoardPeerView viewOf(const BoardPeer& p, std::uint64_t own) {
    BoardPeerView v;
    v.mac = p.mac;
    v.established = p.established;
    // Both ends compare the same two ids, so exactly one of them initiates: with ids 7 and 5, the
    // board with 7 does.
    v.initiator = own > p.mac;
    v.path = p.path;
    v.root = p.root;
    v.keyFP = p.keyFP;
    v.endpoint = p.endpoint;
    v.candidates = p.candidates();
    if (p.peerStaticSet) v.peerStaticPub.assign(p.peerStaticPub.begin(), p.peerStaticPub.end());
    v.sessionsDerived = p.sessionsDerived;
    v.punchesSeen = p.punchesSeen;
    v.punchesWithKeys = p.punchesWithKeys;
    v.punchesWithTag = p.punchesWithTag;
    v.directPackets = p.directPackets;
    v.relayedPackets = p.relayedPackets;
    return v;
}

}  // namespace

TestBoard::TestBoard(BoardSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

TestBoard::~TestBoard() { impl_->stop(); }

bool TestBoard::start(std::string& error) { return impl_->start(error); }
void TestBoard::stop() { impl_->stop(); }
bool TestBoard::running() const { return impl_->runningFlag; }

std::uint64_t TestBoard::deviceId() const { return impl_->deviceID; }

Endpoint TestBoard::endpoint() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->boundEp;
}

Bytes TestBoard::identityPublicKey() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->identity.valid) return {};
    return Bytes(impl_->identity.Pub.begin(), impl_->identity.Pub.end());
}

bool TestBoard::registered() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->registered;
}

std::vector<std::uint32_t> TestBoard::assignedIPs() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->assignedIPs;
}

void TestBoard::connectTo(std::uint64_t mac) {
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        if (BoardPeer* p = impl_->peerOrCreate(mac)) {
            // The peer is marked as wanted before the punch pass is brought forward, both under
            // one lock, so the board thread cannot run that pass in between and miss the peer.
            impl_->wantPeer(*p, BoardClock::now());
            impl_->nextPunchTickAt = kNever;  // punch on the next pass
        }
        impl_->sock.wake();
    }
}

void TestBoard::addPeerEndpoint(std::uint64_t mac, const Endpoint& ep) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    BoardPeer* p = impl_->peerOrCreate(mac);
    if (p == nullptr || !ep.isValid()) return;
    // An endpoint already told is not added again, so repeated calls do not lengthen the list.
    for (const Endpoint& e : p->toldEps)
        if (sameEndpoint(e, ep)) return;
    p->toldEps.push_back(ep);
}

bool TestBoard::sendDatagram(std::uint64_t mac, const Bytes& data) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    const bool ok = impl_->sendDatagramLocked(mac, data);
    impl_->sock.wake();
    return ok;
}

bool TestBoard::sendIpPacket(std::uint64_t mac, const Bytes& packet) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    BoardPeer* peer = impl_->findPeer(mac);
    // Unlike sendDatagram, this neither queues the packet nor makes the peer wanted, so a test has
    // to bring the session up first.
    if (peer == nullptr || !peer->established || !peer->sendSess.keyed()) return false;
    impl_->sealAndSend(*peer, packet, BoardClock::now(), TypeData);
    impl_->sock.wake();
    return true;
}

void TestBoard::setStreamHandler(std::uint8_t stream, StreamHandler handler) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // An empty handler removes the entry, which is harmless when there is none; a new handler
    // replaces the one before it.
    if (handler) {
        impl_->streamHandlers[stream] = std::move(handler);
    } else {
        impl_->streamHandlers.erase(stream);
    }
}

StreamSink TestBoard::streamSink(std::uint64_t peer, std::uint8_t stream) {
    // The sink holds a plain pointer to the board and must not be called after the board is gone.
    // It takes the board's lock through sendDatagram, so calling it from a stream handler, which
    // already runs under that lock, would deadlock. The result of the send is dropped.
    return [this, peer, stream](const Bytes& payload) {
        Bytes datagram;
        datagram.reserve(payload.size() + 1);
        datagram.push_back(stream);
        datagram.insert(datagram.end(), payload.begin(), payload.end());
        sendDatagram(peer, datagram);
    };
}

void TestBoard::setRelayOnly(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->relayOnly = on;
}

void TestBoard::setSilent(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->silent = on;
}

void TestBoard::setEcho(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->echo = on;
}

void TestBoard::setDirectBlocked(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->directBlocked = on;
}

void TestBoard::restartExchange(std::uint64_t mac) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    BoardPeer* p = impl_->peerOrCreate(mac);
    if (!p) return;
    const BoardTime now = BoardClock::now();
    // The reset comes first, so that the renewed wish for the peer applies to the fresh exchange.
    // Both use the same time.
    impl_->resetExchange(*p, now);
    impl_->wantPeer(*p, now);
    impl_->nextPunchTickAt = kNever;  // punch on the next pass
    impl_->sock.wake();
}

std::vector<Bytes> TestBoard::punchInitsSent(std::uint64_t mac) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Looks the peer up without creating it, so asking about an unknown id leaves no record
    // behind.
    auto it = impl_->peers.find(mac);
    if (it == impl_->peers.end()) return {};
    return {it->second->sentPunchInits.begin(), it->second->sentPunchInits.end()};
}

Bytes TestBoard::unsentPunchInit(std::uint64_t mac, std::chrono::seconds age) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    BoardPeer* p = impl_->peerOrCreate(mac);
    if (!p) return {};
    Bytes salt = randomBytes(16);
    // A short result means that no random bytes were to be had; the caller then gets an empty
    // packet instead of one with a partly filled salt.
    if (salt.size() != 16) return {};
    Salt16 fresh{};
    std::copy(salt.begin(), salt.end(), fresh.begin());
    X25519Key eph{};
    // A key pair is generated only when the board has an identity; if that fails, the result is
    // empty too.
    if (impl_->identity.valid && !x25519Generate(eph)) return {};
    // With an age of 90 s at Unix second 1000, the packet is stamped 910.
    const auto at = static_cast<std::uint64_t>(unixSeconds() - age.count());
    return impl_->punchInitPacket(*p, fresh, PunchInitCampaign, eph, at);
}

void TestBoard::rotateIdentity() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    X25519Key fresh{};
    // If generation fails, the old identity stays in place, so a test that depends on the change
    // should compare identityPublicKey() before and after.
    if (x25519Generate(fresh)) impl_->identity = fresh;
}

void TestBoard::dropIdentity() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->identity.clear();
}

void TestBoard::setSshLoss(const SshLoss& loss) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->sshLoss = loss;
    // Shares above 100 are cut to 100, so 150 drops every frame just as 100 does.
    impl_->sshLoss.dropPercent = std::min(loss.dropPercent, 100u);
    impl_->sshLoss.reorderPercent = std::min(loss.reorderPercent, 100u);
    // Each call restarts the pattern from its seed, even with unchanged shares. A seed of 0 is
    // stored as 1, so both give the same pattern.
    impl_->lossState = loss.seed != 0 ? loss.seed : 1;
}

void TestBoard::setIgnoreSshOpen(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // The service may be absent, in which case only the flag in the Impl is set.
    if (impl_->ssh) impl_->ssh->setIgnoreOpen(on);
    impl_->ignoreSshOpen = on;
}

void TestBoard::resetSshChannels() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->ssh) impl_->ssh->resetAll();
}

BoardCounts TestBoard::counts() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->counts;
}

std::vector<BoardDatagram> TestBoard::datagrams() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return {impl_->received.begin(), impl_->received.end()};
}

std::vector<BoardPeerView> TestBoard::peers() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::vector<BoardPeerView> out;
    for (const auto& [mac, p] : impl_->peers) out.push_back(viewOf(*p, impl_->deviceID));
    return out;
}

std::optional<BoardPeerView> TestBoard::peer(std::uint64_t mac) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->peers.find(mac);
    if (it == impl_->peers.end()) return std::nullopt;
    return viewOf(*it->second, impl_->deviceID);
}

std::size_t TestBoard::sshChannels() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->ssh ? impl_->ssh->channels() : 0;
}

bool TestBoard::waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const {
    // The deadline is fixed once, so repeated wake-ups cannot stretch the timeout.
    const auto deadline = BoardClock::now() + timeout;
    while (true) {
        // The predicate runs before the lock is taken because it may call the board's own getters,
        // which lock the same mutex. It is also tested before the deadline, so a zero timeout
        // still checks once and a change during the last wait is seen.
        if (predicate()) return true;
        const auto now = BoardClock::now();
        if (now >= deadline) return false;
        std::unique_lock<std::mutex> lock(impl_->mu);
        const std::uint64_t seen = impl_->changeCount;
        // The count is compared with its value at the start of this wait, so a spurious wake-up
        // does not end it. A change between the predicate and the lock goes unnoticed here, and
        // the 20 ms cap bounds that delay: with 300 ms left it waits at most 20, with 5 ms left at
        // most 5.
        impl_->changed.wait_for(lock, std::min<BoardClock::duration>(deadline - now, std::chrono::milliseconds(20)),
                                [&] { return impl_->changeCount != seen; });
    }
}

std::uint64_t TestBoard::deviceIdForSerial(const std::string& serial) { return boardDeviceIdForSerial(serial); }

std::string TestBoard::serialForRole(const std::string& prefix, std::uint64_t peer, bool initiator) {
    // Tries prefix-0, prefix-1 and so on until an id falls on the wanted side of the peer's, so
    // the same arguments give the same serial on every run. For peer id 500 and initiator true, an
    // id of 700 is taken and 300 is passed over; 500 itself fits neither role.
    for (unsigned n = 0;; ++n) {
        std::string serial = prefix + "-" + std::to_string(n);
        const std::uint64_t id = boardDeviceIdForSerial(serial);
        if (id != peer && (id > peer) == initiator) return serial;
    }
}

}  // namespace orvix::test
