// The test board's life: start and stop, the thread with its wait and
// timers, and the receive dispatch.
#include <algorithm>
#include <stdexcept>

#include "overlay/protocol/ids.h"
#include "overlay/protocol/secretkey.h"
#include "station/board/ssh_frames.h"
#include "tests/peers/board/board_impl.h"
#include "tests/peers/board/board_keys.h"

namespace orvix::test {

namespace {

// Upper bound on one wait in threadMain, so the board's timers run at least about twenty times a
// second even when no packet arrives.
constexpr auto kPass = std::chrono::milliseconds(50);
constexpr auto kPunchTick = std::chrono::seconds(1);
// A held-back SSH frame goes out at the latest after this, so a reorder at
// the end of a burst does not turn into a loss.
constexpr auto kHoldLimit = std::chrono::milliseconds(50);

// Splits a host-order address into bytes, highest first: 0x7F000001 gives 127, 0, 0, 1.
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

}  // namespace

TestBoard::Impl::Impl(BoardSettings s) : settings(std::move(s)), echo(settings.echo) {
    // An empty serial gives a random device id for each board object, while a given serial yields
    // its id through boardDeviceIdForSerial. A zero id is only reported by start(), which has an
    // error string to fill.
    deviceID = settings.serial.empty() ? randomMac() : boardDeviceIdForSerial(settings.serial);
    macStr = formatMac(deviceID);
}

TestBoard::Impl::~Impl() { stop(); }

// Checks the settings first, then binds the socket and resets the per-run state, and launches the
// thread last. A false return leaves the text in `error` and no thread running. The board may be
// started again after stop(); pins, assigned addresses and the identity carry over.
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
    const std::uint32_t id = deriveNetworkId(key.Password);
    if (id == 0) {
        error = "network id: hashing failed";
        return false;
    }
    Keys derived;
    try {
        derived = deriveNetworkKeys(key.Password, id);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    {
        // A restarted board's senders may still be sending meanwhile.
        std::lock_guard lock(mu);
        // Written under the lock in one go, so that a sender holding mu does not see the id of one
        // network with the keys of another.
        password = key.Password;
        networkId = id;
        keys = std::move(derived);
    }
    if (deviceID == 0) {
        error = "device id: hashing failed";
        return false;
    }
    // An explicit coordinator endpoint wins over the address inside the network key, which carries
    // no port and so gets CoordinatorPort.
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
    // Parsed before the socket is bound, so a bad target needs no cleanup. An empty target leaves
    // sshHost empty, and then no SSH service is created below.
    if (!settings.sshTarget.empty() && !splitHostPort(settings.sshTarget, sshHost, sshPort)) {
        error = "ssh target must be host:port, not " + settings.sshTarget;
        return false;
    }

    std::uint32_t bindAddr = 0;
    if (!settings.bindAddress.empty() && !parseIpv4(settings.bindAddress, bindAddr)) {
        error = "bind address must be IPv4: " + settings.bindAddress;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        std::uint32_t taken = 0;
        const bool bound = settings.bindAddress.empty()
                               ? sock.bindRandomLoopback(0, taken, error)
                               : sock.bind(bindAddr, 0, error);
        if (!bound) return false;
        // Read back after binding, because port 0 leaves the choice of port to the system.
        // Register requests and heartbeats report this endpoint as the board's local address.
        boundEp = sock.local();
        // The identity is made once, like a board's key file: a restart
        // keeps whatever key (or none) the board had.
        if (!identityMade) {
            identity.clear();
            if (settings.withIdentity && !x25519Generate(identity)) {
                // The socket is already bound here, unlike at the earlier failures, so it has to
                // be closed before returning.
                sock.close();
                error = "identity: " + x25519LastError();
                return false;
            }
            identityMade = true;
        }
        registered = false;
        registerSeriesLeft = 0;
        // kNever lies before any current time, so registerTick sends the first request on the
        // thread's first pass.
        nextRegisterAt = kNever;
        // Sessions and queued datagrams go with the peer records, but pins stay, and peerOrCreate
        // puts a pinned static key back into a new record. Any BoardPeer pointer from before is
        // dangling after this.
        peers.clear();
        heldFrame.reset();
        if (!sshHost.empty()) {
            // The callback runs with mu already held, from the thread's pass or from the reset in
            // stop(). It must call the Locked variant and not take the mutex, which is not
            // recursive.
            ssh = std::make_unique<SshService>(sshHost, sshPort,
                                               [this](std::uint64_t peer, const Bytes& datagram) {
                                                   sendDatagramLocked(peer, datagram);
                                               });
            ssh->setIgnoreOpen(ignoreSshOpen);
        }
    }
    // Both flags are set before the thread exists. A stopFlag left over from the last stop() would
    // end the new loop at once.
    stopFlag = false;
    runningFlag = true;
    thread = std::thread([this] { threadMain(); });
    return true;
}

// Does nothing when no thread is there to join, so a second call, or the destructor after an
// explicit stop, is harmless. The join comes before the lock is taken, since the thread needs mu
// to finish its pass.
void TestBoard::Impl::stop() {
    if (!thread.joinable()) return;
    stopFlag = true;
    sock.wake();
    thread.join();
    {
        // The test thread may still reach for the socket (to wake the
        // board), so it is closed under the lock.
        std::lock_guard<std::mutex> lock(mu);
        ssh.reset();  // its Rsts go out while the socket is still open
        sendBye();
        sock.close();
    }
    runningFlag = false;
    // Called after the block above has released mu, because notifyWaiters takes it again.
    notifyWaiters();
}

// Each pass collects what to wait for, waits without the lock so the test thread can get in, then
// handles packets and timers under it. A silent board still drains its socket, but handleDatagram
// drops what it reads and no timer runs.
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
            // What the pass sends goes out together at its end.
            sock.holdSends();
            Endpoint from;
            while (sock.receive(buf, from, packetArrived)) handleDatagram(buf, from);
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
            sock.sendHeld();
        }
        notifyWaiters();
    }
}

void TestBoard::Impl::notifyWaiters() {
    {
        std::lock_guard<std::mutex> lock(mu);
        // Raised under mu, so a waiter that compares the count under the same lock cannot miss a
        // change between its check and its sleep.
        ++changeCount;
    }
    changed.notify_all();
}

bool TestBoard::Impl::isCoordinator(const Endpoint& ep) const { return sameEndpoint(ep, coordinatorEp); }

// Silence stops everything, while a direct block still lets packets to the coordinator through, so
// relayed traffic keeps working. The caller is not told of a dropped packet.
void TestBoard::Impl::send(const Endpoint& to, const Bytes& packet) {
    if (silent || packet.empty()) return;
    if (directBlocked && !isCoordinator(to)) return;
    sock.sendTo(to, packet);
}

// Session packets count only from the coordinator's endpoint; the same types from elsewhere fall
// through and are dropped. The three peer types are taken from any source, and their handlers get
// the sender's endpoint.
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
    // Only direct arrivals are refused and counted here. Relayed ones reach the same handlers
    // through onRelay, past this check.
    if (relayOnly || directBlocked) {
        ++counts.directIgnored;
        return;
    }
    if (t == TypePunchInit) handlePunchInit(p, from, false);
    else if (t == TypePunchResp) handlePunchResp(p, from, false);
    else handleDatagramPacket(p, from, false);
}

// Never creates a record. The map owns the peers through unique_ptr, so the pointer stays valid
// while others are added.
BoardPeer* TestBoard::Impl::findPeer(std::uint64_t mac) {
    auto it = peers.find(mac);
    return it == peers.end() ? nullptr : it->second.get();
}

BoardPeer* TestBoard::Impl::peerOrCreate(std::uint64_t mac) {
    // Zero and the board's own id are refused, so callers must handle nullptr; this also keeps the
    // board out of its own peer table.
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

}  // namespace orvix::test
