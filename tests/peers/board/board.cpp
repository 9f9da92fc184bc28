// The test board's life: start and stop, the thread with its wait and
// timers, the receive dispatch, and the thread-safe face a test sees.
#include <algorithm>
#include <stdexcept>

#include "overlay/protocol/ids.h"
#include "overlay/protocol/secretkey.h"
#include "station/link/ssh_frames.h"
#include "tests/peers/board/board_impl.h"
#include "tests/peers/board/board_keys.h"

namespace orvix::test {

namespace {

constexpr auto kPass = std::chrono::milliseconds(50);
constexpr auto kPunchTick = std::chrono::seconds(1);
// A held-back SSH frame goes out at the latest after this, so a reorder at
// the end of a burst does not turn into a loss.
constexpr auto kHoldLimit = std::chrono::milliseconds(50);

Endpoint ipv4Endpoint(std::uint32_t hostOrder, std::uint16_t port) {
    Endpoint ep;
    ep.Fam = FamIPv4;
    ep.IP[0] = static_cast<std::uint8_t>(hostOrder >> 24);
    ep.IP[1] = static_cast<std::uint8_t>(hostOrder >> 16);
    ep.IP[2] = static_cast<std::uint8_t>(hostOrder >> 8);
    ep.IP[3] = static_cast<std::uint8_t>(hostOrder);
    ep.Port = port;
    return ep;
}

bool sameEndpoint(const Endpoint& a, const Endpoint& b) {
    return a.Fam == b.Fam && a.IP == b.IP && a.Port == b.Port;
}

BoardPeerView viewOf(const BoardPeer& p, std::uint64_t own) {
    BoardPeerView v;
    v.mac = p.mac;
    v.established = p.established;
    v.initiator = own > p.mac;
    v.path = p.path;
    v.root = p.root;
    v.keyFP = p.keyFP;
    v.endpoint = p.endpoint;
    v.candidates = p.candidates();
    if (p.peerStaticSet) v.peerStaticPub.assign(p.peerStaticPub.begin(), p.peerStaticPub.end());
    v.sessionsDerived = p.sessionsDerived;
    v.directPackets = p.directPackets;
    v.relayedPackets = p.relayedPackets;
    return v;
}

}  // namespace

TestBoard::Impl::Impl(BoardSettings s) : settings(std::move(s)), echo(settings.echo) {
    deviceID = settings.serial.empty() ? randomMac() : boardDeviceIdForSerial(settings.serial);
    macStr = formatMac(deviceID);
}

TestBoard::Impl::~Impl() { stop(); }

bool TestBoard::Impl::start(std::string& error) {
    if (runningFlag) {
        error = "the board already runs";
        return false;
    }
    SecretKey key;
    std::string keyError;
    if (!decodeSecretKey(settings.networkKey, key, keyError)) {
        error = "network key: " + keyError;
        return false;
    }
    password = key.Password;
    networkId = deriveNetworkId(password);
    if (networkId == 0) {
        error = "network id: hashing failed";
        return false;
    }
    try {
        keys = deriveNetworkKeys(password, networkId);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    if (deviceID == 0) {
        error = "device id: hashing failed";
        return false;
    }
    if (settings.coordinator) {
        coordinatorEp = *settings.coordinator;
    } else {
        std::uint32_t addr = 0;
        if (!parseIpv4(key.Address, addr)) {
            error = "network key: bad coordinator address " + key.Address;
            return false;
        }
        coordinatorEp = ipv4Endpoint(addr, CoordinatorPort);
    }

    std::uint16_t sshPort = 0;
    std::string sshHost;
    if (!settings.sshTarget.empty() && !splitHostPort(settings.sshTarget, sshHost, sshPort)) {
        error = "ssh target must be host:port, not " + settings.sshTarget;
        return false;
    }

    if (settings.bindAddress.empty()) {
        if (!sock.bindRandomLoopback(error)) return false;
    } else {
        std::uint32_t addr = 0;
        if (!parseIpv4(settings.bindAddress, addr)) {
            error = "bind address must be IPv4: " + settings.bindAddress;
            return false;
        }
        if (!sock.bind(addr, error)) return false;
    }
    boundEp = sock.local();

    {
        std::lock_guard<std::mutex> lock(mu);
        identity.clear();
        if (settings.withIdentity && !x25519Generate(identity)) {
            sock.close();
            error = "identity: " + x25519LastError();
            return false;
        }
        registered = false;
        registerSeriesLeft = 0;
        nextRegisterAt = kNever;
        peers.clear();
        heldFrame.reset();
        if (!sshHost.empty()) {
            ssh = std::make_unique<SshService>(sshHost, sshPort,
                                               [this](std::uint64_t peer, const Bytes& datagram) {
                                                   sendDatagramLocked(peer, datagram);
                                               });
            ssh->setIgnoreOpen(ignoreSshOpen);
        }
    }
    stopFlag = false;
    runningFlag = true;
    thread = std::thread([this] { threadMain(); });
    return true;
}

void TestBoard::Impl::stop() {
    if (!thread.joinable()) return;
    stopFlag = true;
    sock.wake();
    thread.join();
    {
        std::lock_guard<std::mutex> lock(mu);
        ssh.reset();  // its Rsts go out while the socket is still open
        sendBye();
    }
    sock.close();
    runningFlag = false;
    notifyWaiters();
}

void TestBoard::Impl::threadMain() {
    Bytes buf;
    std::vector<WaitItem> waits;
    while (!stopFlag) {
        waits.clear();
        {
            std::lock_guard<std::mutex> lock(mu);
            // A silent board leaves its TCP connections alone; waiting on
            // them would only spin on data it will not read.
            if (ssh && !silent) ssh->addWaits(waits);
        }
        sock.wait(waits, kPass);
        {
            std::lock_guard<std::mutex> lock(mu);
            Endpoint from;
            while (sock.receive(buf, from)) handleDatagram(buf, from);
            const BoardTime now = BoardClock::now();
            if (ssh && !silent) ssh->onWaits(waits, now);
            if (!silent) {
                registerTick(now);
                heartbeatTick(now);
                if (now >= nextPunchTickAt) {
                    nextPunchTickAt = now + kPunchTick;
                    punchTick(now);
                }
                if (heldFrame && now - heldFrame->at >= kHoldLimit) releaseHeldFrame();
                if (ssh) ssh->tick(now);
            }
            if (ssh) {
                counts.sshChannelsOpened = ssh->opened();
                counts.sshChannelsClosed = ssh->closed();
            }
        }
        notifyWaiters();
    }
}

void TestBoard::Impl::notifyWaiters() {
    {
        std::lock_guard<std::mutex> lock(mu);
        ++changeCount;
    }
    changed.notify_all();
}

bool TestBoard::Impl::isCoordinator(const Endpoint& ep) const { return sameEndpoint(ep, coordinatorEp); }

void TestBoard::Impl::send(const Endpoint& to, const Bytes& packet) {
    if (silent || packet.empty()) return;
    sock.sendTo(to, packet);
}

void TestBoard::Impl::handleDatagram(const Bytes& datagram, const Endpoint& from) {
    if (silent) return;
    Packet p;
    if (!parsePacket(datagram.data(), datagram.size(), p)) return;
    if (p.Header.NetworkID != networkId) return;
    if (isCoordinator(from)) {
        switch (p.Header.Type) {
        case TypeRegisterOk: onRegisterOk(p); return;
        case TypeHeartbeatAck: onHeartbeatAck(p); return;
        case TypeRelay: onRelay(p); return;
        case TypeResolveOk: onResolveOk(p); return;
        case TypePeerKeys: onPeerKeys(p); return;
        default: break;
        }
    }
    const std::uint8_t t = p.Header.Type;
    if (t != TypePunchInit && t != TypePunchResp && t != TypeDatagram) return;
    if (relayOnly) {
        ++counts.directIgnored;
        return;
    }
    if (t == TypePunchInit) handlePunchInit(p, from, false);
    else if (t == TypePunchResp) handlePunchResp(p, from, false);
    else handleDatagramPacket(p, from, false);
}

BoardPeer* TestBoard::Impl::findPeer(std::uint64_t mac) {
    auto it = peers.find(mac);
    return it == peers.end() ? nullptr : it->second.get();
}

BoardPeer* TestBoard::Impl::peerOrCreate(std::uint64_t mac) {
    if (mac == 0 || mac == deviceID) return nullptr;
    auto& slot = peers[mac];
    if (!slot) {
        slot = std::make_unique<BoardPeer>();
        slot->mac = mac;
        if (auto pin = pins.find(mac); pin != pins.end()) {
            slot->peerStaticPub = pin->second;
            slot->peerStaticSet = true;
        }
    }
    return slot.get();
}

// ---- The public face ----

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
            impl_->wantPeer(*p, BoardClock::now());
            impl_->nextPunchTickAt = kNever;  // punch on the next pass
        }
    }
    impl_->sock.wake();
}

void TestBoard::addPeerEndpoint(std::uint64_t mac, const Endpoint& ep) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    BoardPeer* p = impl_->peerOrCreate(mac);
    if (p == nullptr || !ep.isValid()) return;
    for (const Endpoint& e : p->toldEps)
        if (sameEndpoint(e, ep)) return;
    p->toldEps.push_back(ep);
}

bool TestBoard::sendDatagram(std::uint64_t mac, const Bytes& data) {
    bool ok = false;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        ok = impl_->sendDatagramLocked(mac, data);
    }
    impl_->sock.wake();
    return ok;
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

void TestBoard::rotateIdentity() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    X25519Key fresh{};
    if (x25519Generate(fresh)) impl_->identity = fresh;
}

void TestBoard::dropIdentity() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->identity.clear();
}

void TestBoard::setSshLoss(const SshLoss& loss) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->sshLoss = loss;
    impl_->sshLoss.dropPercent = std::min(loss.dropPercent, 100u);
    impl_->sshLoss.reorderPercent = std::min(loss.reorderPercent, 100u);
    impl_->lossState = loss.seed != 0 ? loss.seed : 1;
}

void TestBoard::setIgnoreSshOpen(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->ssh) impl_->ssh->setIgnoreOpen(on);
    impl_->ignoreSshOpen = on;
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
    const auto deadline = BoardClock::now() + timeout;
    while (true) {
        if (predicate()) return true;
        const auto now = BoardClock::now();
        if (now >= deadline) return false;
        std::unique_lock<std::mutex> lock(impl_->mu);
        const std::uint64_t seen = impl_->changeCount;
        impl_->changed.wait_for(lock, std::min<BoardClock::duration>(deadline - now, std::chrono::milliseconds(20)),
                                [&] { return impl_->changeCount != seen; });
    }
}

std::uint64_t TestBoard::deviceIdForSerial(const std::string& serial) { return boardDeviceIdForSerial(serial); }

std::string TestBoard::serialForRole(const std::string& prefix, std::uint64_t peer, bool initiator) {
    for (unsigned n = 0;; ++n) {
        std::string serial = prefix + "-" + std::to_string(n);
        const std::uint64_t id = boardDeviceIdForSerial(serial);
        if (id != peer && (id > peer) == initiator) return serial;
    }
}

}  // namespace orvix::test
