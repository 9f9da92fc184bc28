// The coordinator's life: construction of its keys, the thread and its
// socket, the test's switches and the observations it reads.
#include "tests/peers/coordinator/test_coordinator.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "overlay/protocol/crypto.h"
#include "overlay/protocol/hex_text.h"
#include "overlay/protocol/ids.h"
#include "overlay/protocol/secretkey.h"
#include "tests/peers/coordinator/coordinator_impl.h"

namespace orvix::test {
namespace {

// Upper bound of one wait of the receive loop, so that deferred sends go
// out on time even while nothing arrives.
constexpr std::chrono::milliseconds kLoopWait{100};
// How often waitFor looks at its predicate when no packet arrives.
constexpr std::chrono::milliseconds kWaitPoll{20};

// Four random bytes become eight hex digits, the form the --password flag takes. Throws instead of
// going on with too few bytes.
std::string randomPassword() {
    Bytes b = randomBytes(4);
    if (b.size() != 4) throw std::runtime_error("test coordinator: no random bytes for a password");
    return hexText(b.data(), b.size());
}

X25519Key generateKey() {
    X25519Key k{};
    if (!x25519Generate(k)) throw std::runtime_error("test coordinator: cannot generate an X25519 key");
    return k;
}

// One switch of the coordinator, changed under its lock.
template <typename T>
void setLocked(TestCoordinator::Impl& impl, T TestCoordinator::Impl::*field, T value) {
    std::lock_guard<std::mutex> lock(impl.mu);
    impl.*field = std::move(value);
}

}  // namespace

// The password is settled first because the network id and keys are derived from it. Any failure
// throws, so a constructed coordinator has usable keys and a parsed overlay network; the socket
// and the thread come only with startOn.
TestCoordinator::Impl::Impl(CoordinatorSettings s) : settings(std::move(s)) {
    password = settings.password.empty() ? randomPassword() : settings.password;
    // Clients take the password from the decoded key text, always in lower
    // case, and derive from its bytes as they stand: keep the same bytes.
    std::transform(password.begin(), password.end(), password.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    // The key text must be able to carry the password, or no client could join.
    SecretKey probe{"127.0.0.1", password};
    // The loopback address only completes the probe, since the real one is not known before
    // startOn. The text is thrown away; only success counts.
    std::string text, error;
    if (!encodeSecretKey(probe, text, error)) throw std::runtime_error("test coordinator: " + error);
    networkId = deriveNetworkId(password);
    keys = deriveNetworkKeys(password, networkId);
    networkName = settings.networkName;
    staticKey = generateKey();
    otherStaticKey = generateKey();
    // Fills the base and prefix that chooseAddresses later picks from.
    if (!parseCidr(settings.cidr, overlayBase, overlayPrefix))
        throw std::runtime_error("test coordinator: bad overlay network " + settings.cidr);
}

// Without an address a random free loopback one is taken. When binding fails, the flags are
// untouched and no thread is made, so the caller may try again.
bool TestCoordinator::Impl::startOn(std::optional<std::uint32_t> address, std::string& error) {
    std::lock_guard<std::mutex> lock(mu);
    if (runningFlag.load()) {
        error = "the coordinator is already running";
        return false;
    }
    bool ok = address ? sock.bind(*address, CoordinatorPort, error)
                      : sock.bindRandomLoopback(CoordinatorPort, boundAddress, error);
    if (!ok) return false;
    if (address) boundAddress = *address;
    // Cleared before the thread is made: after an earlier stop it is still true, and the new loop
    // would end at once.
    stopFlag = false;
    runningFlag = true;
    thread = std::thread([this] { threadMain(); });
    return true;
}

// The flag is set before the wake-up, so the woken thread finds it and leaves its loop. Calling
// this without a running thread skips the join, which lets the destructor call it after an
// explicit stop.
void TestCoordinator::Impl::stop() {
    stopFlag = true;
    {
        std::lock_guard<std::mutex> lock(mu);
        sock.wake();
    }
    // Joined without holding mu, because the thread may need that lock to finish its pass and
    // would otherwise wait forever.
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> lock(mu);
    sock.close();
    // Answers still waiting are dropped, so none goes out after a restart. Clients, counts and
    // recorded requests are kept for the test to read.
    deferred.clear();
    runningFlag = false;
}

// Each pass waits without the lock, then under it reads every waiting datagram, runs the deferred
// answers that are due and releases the held sends. Handlers therefore run on this thread with mu
// held and must not lock it again.
void TestCoordinator::Impl::threadMain() {
    Bytes buf;
    std::chrono::milliseconds wait = kLoopWait;
    while (!stopFlag.load()) {
        // The socket is only closed after this thread has ended, so waiting
        // on it without the lock is safe.
        sock.wait(wait);
        bool handled = false;
        {
            std::lock_guard<std::mutex> lock(mu);
            // What the pass sends goes out together at its end.
            sock.holdSends();
            Endpoint from;
            // The flag is checked for each datagram, so steady traffic cannot hold up a stop.
            while (!stopFlag.load() && sock.receive(buf, from)) {
                handleDatagram(buf, from);
                handled = true;
            }
            // Measured after the reads, since onRegister may have added entries. A shorter list
            // after runDeferred then means that at least one answer was run.
            std::size_t waiting = deferred.size();
            wait = runDeferred(std::chrono::steady_clock::now());
            handled = handled || deferred.size() < waiting;
            sock.sendHeld();
        }
        // Comes after the lock is released and the packets are sent, so a woken predicate can take
        // mu through the accessors and finds the pass complete.
        if (handled) notifyWaiters();
    }
}

// Runs what is due and returns how long the loop may sleep. With entries due now, in 30 ms and in
// 250 ms, the first is run and the result is 30 ms; with only the last one left it is kLoopWait,
// 100 ms.
std::chrono::milliseconds TestCoordinator::Impl::runDeferred(SteadyTime now) {
    std::vector<Deferred> due;
    // Entries still in the future move to the front and due ones to the back. Being stable, the
    // split keeps arrival order on both sides.
    auto split = std::stable_partition(deferred.begin(), deferred.end(),
                                       [&](const Deferred& d) { return d.due > now; });
    std::move(split, deferred.end(), std::back_inserter(due));
    deferred.erase(split, deferred.end());
    for (auto& d : due) d.run();
    std::chrono::milliseconds wait = kLoopWait;
    for (const auto& d : deferred) {
        // Rounded up, since rounding 0.4 ms down would give a zero wait and wake the loop before
        // the entry is due.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(d.due - now);
        wait = std::min(wait, std::max(left, std::chrono::milliseconds(1)));
    }
    return wait;
}

void TestCoordinator::Impl::notifyWaiters() {
    {
        std::lock_guard<std::mutex> lock(waitMu);
        // Changed under waitMu, so a waiter between its check and its sleep cannot miss the
        // change.
        ++events;
    }
    waitCv.notify_all();
}

// Null for an unknown MAC. The caller holds mu, and the record stays owned by the clients list.
ClientState* TestCoordinator::Impl::findClient(std::uint64_t mac) {
    for (auto& c : clients)
        if (c->info.mac == mac) return c.get();
    return nullptr;
}

TestCoordinator::TestCoordinator(CoordinatorSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}

// The thread uses the Impl, so it must have ended before impl_ is destroyed.
TestCoordinator::~TestCoordinator() { stop(); }

bool TestCoordinator::start(std::string& error) { return impl_->startOn(std::nullopt, error); }

// A malformed address is refused before any state is touched.
bool TestCoordinator::start(const std::string& bindAddress, std::string& error) {
    std::uint32_t address = 0;
    if (!parseIpv4(bindAddress, address)) {
        error = "not an IPv4 address: " + bindAddress;
        return false;
    }
    return impl_->startOn(address, error);
}

void TestCoordinator::stop() { impl_->stop(); }

bool TestCoordinator::running() const { return impl_->runningFlag.load(); }

// The address stays readable after a stop, because stop does not reset it.
std::string TestCoordinator::address() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return uintToIp(impl_->boundAddress);
}

Endpoint TestCoordinator::endpoint() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Endpoint ep;
    ep.Fam = FamIPv4;
    std::uint32_t a = impl_->boundAddress;
    ep.IP[0] = static_cast<std::uint8_t>(a >> 24);
    ep.IP[1] = static_cast<std::uint8_t>(a >> 16);
    ep.IP[2] = static_cast<std::uint8_t>(a >> 8);
    ep.IP[3] = static_cast<std::uint8_t>(a);
    ep.Port = CoordinatorPort;
    return ep;
}

// Goes through address(), which takes mu, so it must not be called with that lock held. Empty when
// the text cannot be encoded.
std::string TestCoordinator::networkKey() const {
    SecretKey key;
    key.Address = address();
    key.Password = impl_->password;
    std::string text, error;
    if (!encodeSecretKey(key, text, error)) return {};
    return text;
}

std::string TestCoordinator::password() const { return impl_->password; }

std::uint32_t TestCoordinator::networkId() const { return impl_->networkId; }

// The same key that answerRegister would present at this moment.
Bytes TestCoordinator::staticPublicKey() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    const auto& pub = impl_->presentedStatic().Pub;
    return Bytes(pub.begin(), pub.end());
}

void TestCoordinator::setSilent(bool on) { setLocked(*impl_, &Impl::silent, on); }

// Relaying needs both this switch and the relayEnabled setting. Turning the switch off drops relay
// requests while replies go on announcing the relay as the setting says.
void TestCoordinator::setRelay(bool on) { setLocked(*impl_, &Impl::relayEnabled, on); }

void TestCoordinator::setRegisterStatus(std::uint8_t status) {
    setLocked(*impl_, &Impl::registerStatus, status);
}

void TestCoordinator::setBadRegisterHmac(bool on) { setLocked(*impl_, &Impl::badRegisterHmac, on); }

void TestCoordinator::setWrongStaticKey(bool on) { setLocked(*impl_, &Impl::wrongStatic, on); }

void TestCoordinator::setServerKeys(ServerKeys mode) { setLocked(*impl_, &Impl::serverKeys, mode); }

// Applies to requests that arrive from now on; answers already deferred keep their time.
void TestCoordinator::setRegisterDelay(std::chrono::milliseconds delay) {
    setLocked(*impl_, &Impl::registerDelay, delay);
}

void TestCoordinator::setReplayAcks(bool on) { setLocked(*impl_, &Impl::replayAcks, on); }

void TestCoordinator::setAckPeers(AckPeers mode) { setLocked(*impl_, &Impl::ackPeers, mode); }

void TestCoordinator::setHeartbeatStatus(std::uint8_t status) {
    setLocked(*impl_, &Impl::heartbeatStatus, status);
}

void TestCoordinator::setDirectoryStatus(std::uint8_t status) {
    setLocked(*impl_, &Impl::directoryStatus, status);
}

// Clients learn the new interval from the next reply they get. The config version does not move
// with it.
void TestCoordinator::setHeartbeatInterval(std::uint8_t seconds) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->settings.heartbeatIntervalSec = seconds;
}

std::uint32_t TestCoordinator::bumpConfigVersion() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return ++impl_->settings.configVersion;
}

void TestCoordinator::setConfigVersion(std::uint32_t version) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->settings.configVersion = version;
}

// Moves the generation with the peer list unchanged, so a test can make clients believe their list
// is out of date.
std::uint64_t TestCoordinator::bumpPeersGeneration() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return ++impl_->peersGeneration;
}

// Replaces an entry with the same MAC. The peers generation stays, as it covers the peer list and
// not the directory.
void TestCoordinator::addDevice(const DeviceInfo& device) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto& list = impl_->extraDevices;
    std::erase_if(list, [&](const DeviceInfo& d) { return d.MAC == device.MAC; });
    list.push_back(device);
}

void TestCoordinator::removeDevice(std::uint64_t mac) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::erase_if(impl_->extraDevices, [&](const DeviceInfo& d) { return d.MAC == mac; });
}

// Replaces an entry with the same MAC and moves the generation even if nothing in it differs.
void TestCoordinator::addPeer(const PeerInfo& peer) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto& list = impl_->extraPeers;
    std::erase_if(list, [&](const PeerInfo& p) { return p.MAC == peer.MAC; });
    list.push_back(peer);
    ++impl_->peersGeneration;
}

void TestCoordinator::removePeer(std::uint64_t mac) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Removing an unknown MAC leaves the generation alone.
    if (std::erase_if(impl_->extraPeers, [&](const PeerInfo& p) { return p.MAC == mac; }) > 0)
        ++impl_->peersGeneration;
}

bool TestCoordinator::sendPeerKeys(std::uint64_t to, const std::vector<PeerKey>& keys) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->pushPeerKeys(to, keys);
}

// The member pointer picks which kept packet to send. It goes out byte for byte as before, but to
// the client's current endpoint. False when the client is unknown or nothing is kept, as with the
// ack right after a registration.
bool TestCoordinator::Impl::resendKept(std::uint64_t to, Bytes ClientState::*kept) {
    std::lock_guard<std::mutex> lock(mu);
    ClientState* c = findClient(to);
    if (!c || (c->*kept).empty()) return false;
    send(c->info.endpoint, c->*kept);
    return true;
}

bool TestCoordinator::resendLastHeartbeatAck(std::uint64_t to) {
    return impl_->resendKept(to, &ClientState::lastAck);
}

void TestCoordinator::sendRaw(const Endpoint& to, const Bytes& datagram) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // A spoofer sends whether or not the coordinator itself is silent.
    impl_->sock.sendTo(to, datagram);
}

bool TestCoordinator::resendLastRegisterOk(std::uint64_t to) {
    return impl_->resendKept(to, &ClientState::lastRegisterOk);
}

Bytes TestCoordinator::lastRegisterOk(std::uint64_t to) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    const ClientState* c = impl_->findClient(to);
    return c ? c->lastRegisterOk : Bytes{};
}

CoordinatorCounts TestCoordinator::counts() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->counts;
}

std::vector<SeenRegister> TestCoordinator::registerRequests() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->seen;
}

std::vector<Resolve> TestCoordinator::resolveRequests() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->resolvesSeen;
}

std::optional<SeenRegister> TestCoordinator::lastRegisterRequest() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->seen.empty()) return std::nullopt;
    return impl_->seen.back();
}

// Returns copies, so a view does not follow later changes.
std::vector<ClientView> TestCoordinator::clients() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::vector<ClientView> out;
    for (const auto& c : impl_->clients) out.push_back(c->info);
    return out;
}

std::optional<ClientView> TestCoordinator::client(std::uint64_t mac) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    ClientState* c = impl_->findClient(mac);
    if (!c) return std::nullopt;
    return c->info;
}

// The predicate runs with neither lock held, so it may call the accessors. It is tried at least
// once, even with a zero timeout, and once more after the deadline has passed.
bool TestCoordinator::waitFor(const std::function<bool()>& predicate,
                              std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::uint64_t seenEvents;
        {
            std::lock_guard<std::mutex> lock(impl_->waitMu);
            // Read before the predicate: a pass that ends while the predicate runs changes the
            // number, and the wait below then returns at once.
            seenEvents = impl_->events;
        }
        if (predicate()) return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::unique_lock<std::mutex> lock(impl_->waitMu);
        // Without events and with a timeout of 50 ms, the predicate is tried at about 0, 20, 40
        // and 50 ms. The polling also catches conditions that change outside the coordinator.
        impl_->waitCv.wait_until(lock, std::min(deadline, now + kWaitPoll),
                                 [&] { return impl_->events != seenEvents; });
    }
}

}  // namespace orvix::test
