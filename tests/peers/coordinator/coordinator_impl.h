// Inside the test coordinator: the state of one admitted client, the
// coordinator's own state under its one lock, and the handlers of each
// exchange. Every handler runs on the coordinator thread with `mu` held;
// the test thread takes the same lock for its setters and observations.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "overlay/protocol/keys.h"
#include "overlay/protocol/session.h"
#include "overlay/protocol/x25519.h"
#include "tests/peers/common/peer_socket.h"
#include "tests/peers/coordinator/test_coordinator.h"

namespace orvix::test {

using SteadyTime = std::chrono::steady_clock::time_point;

// One admitted client: what the test may see of it, and the rest.
struct ClientState {
    ClientView info;
    std::vector<Endpoint> localEndpoints;  // as it last reported them
    std::int64_t lastSeen = 0;             // Unix seconds of its last packet
    // The coordinator session: `fromClient` opens with the client's
    // sending key, `toClient` seals with the client's receiving key.
    Session fromClient;
    Session toClient;
    bool haveSession = false;
    Bytes lastAck;  // the last HeartbeatAck packet sent, for replays
    Bytes lastRegisterOk;  // the last admitting RegisterOk packet, for replays
};

struct TestCoordinator::Impl {
    explicit Impl(CoordinatorSettings s);

    // Thread and socket.
    bool startOn(std::optional<std::uint32_t> address, std::string& error);
    void stop();
    void threadMain();
    // Runs the deferred sends that are due; returns the wait until the next.
    std::chrono::milliseconds runDeferred(SteadyTime now);
    void notifyWaiters();

    // Receive dispatch (dispatch.cpp).
    void handleDatagram(const Bytes& datagram, const Endpoint& from);
    // Opens a coordinator-session packet from an admitted client; null when
    // the client is unknown or the packet does not authenticate.
    ClientState* openFromClient(const Packet& p, Bytes& plain);
    // Opens such a packet and parses its record; null (counted as dropped)
    // when either fails.
    template <typename Message>
    ClientState* openMessage(const Packet& p, Message& out) {
        Bytes plain;
        ClientState* c = openFromClient(p, plain);
        if (c && !Message::parse(plain.data(), plain.size(), out)) {
            ++counts.dropped;
            return nullptr;
        }
        return c;
    }
    // Seals a payload for a client under its coordinator session and frames
    // it; empty when the client has no session.
    Bytes sealToClient(ClientState& c, std::uint8_t type, const Bytes& payload);
    void send(const Endpoint& to, const Bytes& packet);
    // Sends a packet kept in the client's record again, taking the lock;
    // false when the client is unknown or nothing was kept.
    bool resendKept(std::uint64_t to, Bytes ClientState::*kept);
    void onBye(const Packet& p);
    // Relay (relay.cpp): TypeRelayReq from one client to TypeRelay for another.
    void onRelayReq(const Packet& p, const Endpoint& from);
    // Name probe (discover.cpp): Discover answered with the network's name.
    void onDiscover(const Packet& p, const Endpoint& from);

    // Registration (registration.cpp).
    void onRegister(const Packet& p, const Endpoint& from);
    void answerRegister(const RegisterReq& req, std::uint64_t mac, const Endpoint& from);
    Bytes buildRegisterOk(std::uint64_t mac, const RegisterOk& reply);
    // The overlay addresses for `mac`: those it holds, else the first free
    // requested one, else the first free one; empty when the network is full.
    std::vector<std::uint32_t> chooseAddresses(std::uint64_t mac,
                                               const std::vector<std::uint32_t>& requested) const;
    const X25519Key& presentedStatic() const { return wrongStatic ? otherStaticKey : staticKey; }

    // Heartbeat (heartbeat.cpp).
    void onHeartbeat(const Packet& p, const Endpoint& from);
    bool sendHeartbeatAck(ClientState& c, bool endpointChanged);

    // Directory, resolve and peer keys (directory.cpp).
    void onDirectory(const Packet& p, const Endpoint& from);
    void onResolve(const Packet& p, const Endpoint& from);
    bool pushPeerKeys(std::uint64_t to, const std::vector<PeerKey>& keys);
    // The peer list as the client `mac` sees it: every other online client
    // and the peers a test added.
    std::vector<PeerInfo> peersFor(std::uint64_t mac) const;
    std::vector<DeviceInfo> directory() const;

    ClientState* findClient(std::uint64_t mac);

    // Fixed for the object's life.
    CoordinatorSettings settings;
    std::string password;
    std::uint32_t networkId = 0;
    Keys keys;
    X25519Key staticKey;
    X25519Key otherStaticKey;
    std::uint32_t overlayBase = 0;
    int overlayPrefix = 0;

    mutable std::mutex mu;
    // Guarded by mu.
    PeerSocket sock;
    std::uint32_t boundAddress = 0;
    bool silent = false;
    bool relayEnabled = true;  // the run-time switch; settings.relayEnabled is what clients are told
    std::string networkName;
    std::uint8_t registerStatus = 0;
    bool badRegisterHmac = false;
    bool wrongStatic = false;
    ServerKeys serverKeys = ServerKeys::WhenClientHasKeys;
    std::chrono::milliseconds registerDelay{0};
    bool replayAcks = false;
    AckPeers ackPeers = AckPeers::FullList;
    std::uint8_t heartbeatStatus = 0;
    std::uint8_t directoryStatus = 0;
    std::uint64_t peersGeneration = 1;
    std::vector<DeviceInfo> extraDevices;
    std::vector<PeerInfo> extraPeers;
    std::vector<std::unique_ptr<ClientState>> clients;  // in order of admission
    std::vector<SeenRegister> seen;
    std::vector<Resolve> resolvesSeen;
    CoordinatorCounts counts;
    struct Deferred {
        SteadyTime due;
        std::function<void()> run;
    };
    std::vector<Deferred> deferred;

    std::thread thread;
    std::atomic<bool> stopFlag{false};
    std::atomic<bool> runningFlag{false};

    // waitFor support: a counter of handled events under its own lock.
    mutable std::mutex waitMu;
    mutable std::condition_variable waitCv;
    std::uint64_t events = 0;
};

}  // namespace orvix::test
